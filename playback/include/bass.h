// The audio engine's call interface: streams an effect's MP3 file and plays it on the
// default output device.
//
// Streams are named by handles; 0 names no stream. Calls that take a handle do nothing
// (and report failure) for 0, for a handle that was never issued, for one from before the
// last BASS_Free, and for a stream that has been stopped or has played to its end: such a
// stream has already given back its file, decoder and buffers, and BASS_ChannelIsActive
// answers BASS_ACTIVE_STOPPED for it.
//
// Threads: call these from one thread (the UI thread). Decoding runs ahead of playback on
// the engine's own thread; the audio callback only mixes decoded memory.
#pragma once

#include "engine_log_handler.h"

#include <cstdint>

using DWORD = std::uint32_t;
using QWORD = std::uint64_t;
using BOOL = int;
using HSTREAM = DWORD;
using HCHANNEL = DWORD;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Release this engine speaks for: 2.4 in the high word.
constexpr DWORD BASSVERSION = 0x0204;

// BASS_ChannelIsActive answers.
constexpr DWORD BASS_ACTIVE_STOPPED = 0;
constexpr DWORD BASS_ACTIVE_PLAYING = 1;
constexpr DWORD BASS_ACTIVE_STALLED = 2; // playing, but its decoded audio has run dry
constexpr DWORD BASS_ACTIVE_PAUSED = 3;

// BASS_ChannelSetAttribute attributes.
constexpr DWORD BASS_ATTRIB_VOL = 2; // 0.0 (silent) .. 1.0 (full); clamped to that range

extern "C" {

// 32-bit version: major and minor in the high word (0x0204xxxx).
DWORD BASS_GetVersion();

// Opens the output: device must be -1 (the default device; no other is offered), freq the
// rate asked for (44100); the engine mixes at the output's own rate where the sound server
// would otherwise convert (native PipeWire: the graph's), and decodes every effect to the
// rate it mixes at. win and clsid are accepted for compatibility and ignored. FALSE when no
// output device or sound server can be opened, or when the engine is already running.
// Handles carry an 8-bit count of BASS_Init calls: one kept across 255 BASS_Free/BASS_Init
// cycles may name a stream of the new run.
BOOL BASS_Init(int device, DWORD freq, DWORD flags, void* win, const void* clsid);

// Closes the output and releases every stream. Safe to call when not running.
BOOL BASS_Free();

// A new stream over an MP3 file (MPEG 1/2/2.5, layers I-III). file is a zero-terminated
// path in the locale's encoding. mem must be FALSE, offset and length 0 (the whole file).
// Opens and primes the decoder; the rest decodes ahead of playback. 0 when the file is
// missing, unreadable or not MPEG audio, or the engine is not running.
HSTREAM BASS_StreamCreateFile(BOOL mem, const void* file, QWORD offset, QWORD length, DWORD flags);

// Starts a new stream from its beginning, or resumes a paused one where it was paused.
// restart is accepted and ignored.
BOOL BASS_ChannelPlay(DWORD handle, BOOL restart);

// Pauses a playing stream (a ramp of a few ms, then silence; the position is kept).
BOOL BASS_ChannelPause(DWORD handle);

// Stops a stream (a ramp of a few ms) and releases its file, decoder and buffers.
BOOL BASS_ChannelStop(DWORD handle);

// BASS_ACTIVE_STOPPED, _PLAYING, _STALLED or _PAUSED.
DWORD BASS_ChannelIsActive(DWORD handle);

// Sets an attribute; only BASS_ATTRIB_VOL is known. The change glides over one buffer.
BOOL BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value);

} // extern "C"

// Not one of the calls above, but ours: where the engine tells what it did and why, one line
// per event (which output plays and why the others do not, a file refused and the reason,
// damage skipped in a file, the output lost and back, the sound server running dry). Quiet
// until a handler is set. The handler is called on the engine's threads (the caller's, its
// decoder thread, threads of the engine's own that hand on lines from the outputs' threads),
// never on a thread that renders audio or feeds a sound server, and must be safe to call
// from any of them.
namespace clapdeck {
// EngineLogLevel, EngineLogHandler and setEngineLogHandler: engine_log_handler.h.

// Also ours: first thing in main(), while no other thread runs: puts into the environment what
// the outputs' libraries read from it (the stream's role for SDL2's PulseAudio driver), so that
// nothing of the engine writes the environment while other threads may read it. Writes nothing
// once a second thread runs.
void prepareEngineEnvironment();

// Also ours: starts opening the default output at freq on a thread of its own and returns at
// once, for a program with other start-up work to do meanwhile; a later BASS_Init(-1, freq, ...)
// then waits for that instead of opening the output itself (it opens it again if the early
// open failed, so that BASS_Init's answer is the same). Does nothing once the engine runs or
// after the first call.
void prepareOutput(DWORD freq);

// Also ours: the user is about to play (the pointer reached an effect button, a button went
// down), the file at `path` when it is known. An output that rests after a long silence wakes
// now, so that the click that follows waits less; the file is opened and its first frames
// decoded ahead on the engine's own thread, for the BASS_StreamCreateFile of the same path
// that follows (which opens it afresh should it have changed meanwhile). Cheap, and never
// waits for a file; does nothing before BASS_Init.
void expectPlay(const char* path = nullptr);
} // namespace clapdeck
