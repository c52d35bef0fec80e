// Temporary: the engine is being written; every call fails quietly.
#include "bass.h"
extern "C" {
DWORD BASS_GetVersion() { return BASSVERSION << 16; }
BOOL BASS_Init(int, DWORD, DWORD, void*, const void*) { return FALSE; }
BOOL BASS_Free() { return TRUE; }
HSTREAM BASS_StreamCreateFile(BOOL, const void*, QWORD, QWORD, DWORD) { return 0; }
BOOL BASS_ChannelPlay(DWORD, BOOL) { return FALSE; }
BOOL BASS_ChannelPause(DWORD) { return FALSE; }
BOOL BASS_ChannelStop(DWORD) { return FALSE; }
DWORD BASS_ChannelIsActive(DWORD) { return 0; }
BOOL BASS_ChannelSetAttribute(DWORD, DWORD, float) { return FALSE; }
}
