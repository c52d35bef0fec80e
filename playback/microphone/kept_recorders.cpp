/*
 * Writes the record of kept recorders as text, reads it back, and decides by comparing server
 * listings which recorders go back to clapdeck_mic. Reading is all or nothing: one malformed line
 * voids the whole record. The functions hold no state, so followChosen relies on its caller to
 * pass one call's chosen list and look into the next. Recorders are matched on index and identity
 * together, since an index alone may have passed to another stream.
 */
#include "microphone/kept_recorders.h"

#include <algorithm>
#include <charconv>
#include <sstream>
#include <string_view>

namespace clapdeck {

namespace {

constexpr std::string_view kHeader = "clapdeck kept recorders 1";

// Tabs part the fields and newlines the recorders: within a field they, and the backslash
// that marks them, are written as \t, \n and \\.
std::string escaped(const std::string& field)
{
    std::string out;
    for (const char c : field) {
        // Escaping the backslash too keeps a field holding a backslash and a "t" distinct from one
        // holding a real tab.
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::optional<std::string> unescaped(std::string_view field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out += field[i];
            continue;
        }
        if (++i == field.size())
            return std::nullopt;
        if (field[i] == '\\')
            out += '\\';
        else if (field[i] == 't')
            out += '\t';
        else if (field[i] == 'n')
            out += '\n';
        else
            return std::nullopt;
    }
    return out;
}

// Takes plain decimal digits only: "42x" fails because parsing stops before the end, and
// 4294967296 because it overflows 32 bits.
std::optional<std::uint32_t> number(std::string_view text)
{
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// Empty parts are kept, so a recorder with empty identity fields still splits into four. The parts
// are views into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view line, char by)
{
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const std::size_t end = line.find(by, at);
        parts.push_back(line.substr(at, end == std::string_view::npos ? end : end - at));
        if (end == std::string_view::npos)
            return parts;
        at = end + 1;
    }
}

std::optional<KeptRecorder> parseRecorder(std::string_view line)
{
    const std::vector<std::string_view> fields = split(line, '\t');
    if (fields.size() != 4)
        return std::nullopt;
    const auto index = number(fields[0]);
    auto processId = unescaped(fields[1]);
    auto binary = unescaped(fields[2]);
    auto mediaName = unescaped(fields[3]);
    if (!index || !processId || !binary || !mediaName)
        return std::nullopt;
    return KeptRecorder{*index, {std::move(*processId), std::move(*binary), std::move(*mediaName)}};
}

} // namespace

std::string keptRecordersText(const KeptRecorders& kept)
{
    std::ostringstream out;
    out << kHeader << "\ncookie\t" << kept.serverCookie << '\n';
    for (const KeptRecorder& recorder : kept.recorders)
        out << recorder.index << '\t' << escaped(recorder.identity.processId) << '\t'
            << escaped(recorder.identity.binary) << '\t' << escaped(recorder.identity.mediaName)
            << '\n';
    return out.str();
}

std::optional<KeptRecorders> parseKeptRecorders(const std::string& text)
{
    if (text.empty() || text.back() != '\n')
        return std::nullopt; // cut short
    // The final newline is dropped first; otherwise split would yield an empty last line, which
    // parseRecorder refuses.
    std::vector<std::string_view> lines
        = split(std::string_view(text).substr(0, text.size() - 1), '\n');
    if (lines.size() < 2 || lines[0] != kHeader || lines[1].substr(0, 7) != "cookie\t")
        return std::nullopt;
    const auto cookie = number(lines[1].substr(7));
    if (!cookie)
        return std::nullopt;
    KeptRecorders kept;
    kept.serverCookie = *cookie;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        auto recorder = parseRecorder(lines[i]);
        if (!recorder)
            return std::nullopt;
        kept.recorders.push_back(std::move(*recorder));
    }
    return kept;
}

namespace {

bool contains(const std::vector<KeptRecorder>& recorders, const ListedRecorder& recorder)
{
    const KeptRecorder wanted{recorder.index, recorder.identity};
    return std::find(recorders.begin(), recorders.end(), wanted) != recorders.end();
}

// The source must match as well, so a recorder that was listed elsewhere counts as newly arrived
// once it is on this one.
bool wasOn(const RecorderLook& look, const ListedRecorder& recorder, std::uint32_t source)
{
    return std::any_of(look.recorders.begin(), look.recorders.end(), [&](const ListedRecorder& r) {
        return r.index == recorder.index && r.identity == recorder.identity && r.source == source;
    });
}

} // namespace

ChosenRecorders followChosen(const std::vector<KeptRecorder>& chosen, const RecorderLook& before,
    const RecorderLook& now, std::uint32_t ours)
{
    ChosenRecorders next;
    // True only for the look in which the default moves away, so a recorder found elsewhere in a
    // later look is not sent back again.
    const bool defaultLeft = before.defaultSource == ours && now.defaultSource != ours;
    for (const ListedRecorder& recorder : now.recorders) {
        const bool wasChosen = contains(chosen, recorder);
        bool keep = false;
        if (recorder.source == ours) {
            // With ours 7 and default 3, recorder 12 newly seen on 7 is chosen; with default 7 it
            // is not. One already there unchosen stays unchosen, even after the default moves.
            keep = wasChosen || (!wasOn(before, recorder, ours) && now.defaultSource != ours);
        } else if (wasChosen && defaultLeft && recorder.source == now.defaultSource
            && wasOn(before, recorder, ours)) {
            next.sendBack.push_back(recorder.index);
            // Stays chosen while its move is pending, so the next look recognises it on ours; if
            // it is still elsewhere then, it is dropped.
            keep = true;
        }
        if (keep)
            next.chosen.push_back({recorder.index, recorder.identity});
    }
    return next;
}

std::vector<std::uint32_t> recordersToGiveBack(const KeptRecorders& kept,
    std::uint32_t serverCookie, const std::vector<ListedRecorder>& listed,
    std::uint32_t rescueSource)
{
    std::vector<std::uint32_t> back;
    // Another cookie means the indexes come from another server run, where a match would be
    // chance.
    if (kept.serverCookie != serverCookie)
        return back;
    for (const ListedRecorder& recorder : listed) {
        // Elsewhere than where the server rescues to: the host sent it there, and it stays.
        if (recorder.source != rescueSource)
            continue;
        const KeptRecorder wanted{recorder.index, recorder.identity};
        if (std::find(kept.recorders.begin(), kept.recorders.end(), wanted) != kept.recorders.end())
            back.push_back(recorder.index);
    }
    return back;
}

} // namespace clapdeck
