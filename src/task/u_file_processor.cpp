#include "u_file_processor.h"

#include "common/tuvik_file.h"
#include "common/tuvik_function.h"
#include "common/tuvik_utf8.h"
#include "encoding/tuvik_gbk_scan.h"
#include "u_file_converter.h"

#include <cstring>

namespace {

// Why a file that holds the text is not rewritten.
constexpr const char* kUndecodableReason = "文件含有无法解码的字节，未替换";
constexpr const char* kBinaryFileReason = "二进制文件（含有 NUL 字节），未替换";
constexpr const char* kUnencodableReason = "替换后的文本无法用原编码完整保存，未替换";

// Whether `text` is as unifying its line breaks leaves it: no CR, and LF at
// its end unless it is empty.
bool IsUnified(std::string_view text)
{
    return std::memchr(text.data(), '\r', text.size()) == nullptr && (text.empty() || text.back() == '\n');
}

} // namespace

std::atomic<bool>& CandidateFirstAllowed()
{
    static std::atomic<bool> allowed{true};
    return allowed;
}

TFileProcessor::TFileProcessor(const TTaskRequest& request)
    : m_mode(request.mode)
    , m_preview(request.mode == pmReplace && request.preview)
    , m_forcedKind(request.forcedKind)
    , m_findText(request.matchCase ? request.findText : AsciiUpperCase(request.findText))
    , m_replaceText(request.replaceText)
    , m_matchCase(request.matchCase)
    , m_findHasLineBreak(request.findText.find_first_of("\r\n") != std::string::npos)
    , m_replaceKeepsLineBreaks(!request.replaceText.empty()
                               && request.replaceText.find_first_of("\r\n") == std::string::npos)
    , m_replaceIsAscii(IsAscii(request.replaceText))
    , m_findIsAscii(IsAscii(request.findText))
    , m_candidateFirst(CandidateFirstAllowed())
    , m_finder(m_findText, !request.matchCase)
{
    if (IsConversion(request)) {
        m_converter = std::make_unique<TFileConverter>(request);
        return;
    }
    if (UsesPattern(request)) {
        m_pattern.emplace(PatternOptionsOf(request));
        const std::string& prefix = m_pattern->RequiredPrefix();
        // As below: "?" and line breaks in the bytes prove nothing.
        if (prefix.empty() || prefix.find_first_of("?\r\n") != std::string::npos)
            return;
        for (const TEncodingKind kind : {ekAnsi, ekUtf8NoBom, ekUtf16BE, ekUtf16LE}) {
            // Caseless "k" and "s" also match characters that GBK cannot
            // hold, and the others can.
            if (!m_matchCase && !m_pattern->PrefixFoldsAsAscii() && kind != ekAnsi)
                continue;
            std::string bytes;
            if (TTuvikTextEncoding::GetTextEncoding(kind)->Encode(prefix, bytes) == 0)
                m_patternPrefilters[kind].emplace(bytes, !m_matchCase);
        }
        m_patternPrefilters[ekUtf8Bom] = m_patternPrefilters[ekUtf8NoBom];
        // An ASCII prefix has the same bytes in GBK and in UTF-8.
        if (m_forcedKind == ekNone && m_candidateFirst && m_patternPrefilters[ekAnsi]
            && m_patternPrefilters[ekUtf8NoBom] && IsAscii(prefix))
            m_unmarkedFinder = &*m_patternPrefilters[ekAnsi];
        return;
    }
    if (m_preview) {
        m_counter.emplace(m_findText, m_matchCase);
        m_gbkCountsBytes = Encodable() && m_counter->OnlyAsciiIn(*TTuvikTextEncoding::GetTextEncoding(ekAnsi));
    }
    // A "?" in the text may come from an undecodable byte, and a line break
    // from CR LF: the bytes then prove nothing.
    if (m_findHasLineBreak || m_findText.find('?') != std::string::npos)
        return;
    auto prefilter = [this](TEncodingKind kind, std::optional<TTextFinder>& finder) {
        std::string bytes;
        if (TTuvikTextEncoding::GetTextEncoding(kind)->Encode(m_findText, bytes) == 0)
            finder.emplace(bytes, !m_matchCase);
    };
    prefilter(ekAnsi, m_gbkPrefilter);
    prefilter(ekUtf16LE, m_utf16lePrefilter);
    prefilter(ekUtf16BE, m_utf16bePrefilter);
    if (m_forcedKind == ekNone && m_candidateFirst && m_findIsAscii)
        m_unmarkedFinder = &m_finder;
}

TFileProcessor::~TFileProcessor() = default;

const TTextFinder* TFileProcessor::PrefilterFor(TEncodingKind kind) const
{
    const std::optional<TTextFinder>& finder = kind == ekAnsi ? m_gbkPrefilter
        : kind == ekUtf16LE                                   ? m_utf16lePrefilter
                                                              : m_utf16bePrefilter;
    return finder ? &*finder : nullptr;
}

void TFileProcessor::Process(std::string_view bytes, std::string_view name, TFileOutcome& outcome)
{
    if (m_converter) [[unlikely]] {
        m_converter->Process(bytes, name, outcome);
        return;
    }
    outcome.Clear();
    // Where the first candidate lies, once it is known.
    std::size_t from = 0;
    if (m_unmarkedFinder && TTuvikTextEncoding::MarkedKind(bytes) == ekNone) {
        // A file without a byte-order mark is GBK or UTF-8, and both keep
        // ASCII characters as their own bytes: only bytes that hold the
        // text's ASCII bytes can hold the text, and only then does the
        // file's kind matter (a GBK trail byte that looks like a letter is
        // tested around each candidate below).
        from = m_unmarkedFinder->Find(bytes);
        if (from == TTextFinder::npos)
            return;
    }
    const TEncodingKind kind = m_forcedKind != ekNone ? m_forcedKind
                                                      : TTuvikTextEncoding::DetectEncodingKindOfBytes(bytes, name);
    if (kind < ekAnsi || kind > ekUtf16LE)
        return;
    outcome.kind = kind;
    if (m_pattern) {
        ProcessPattern(bytes, kind, from, outcome);
        return;
    }
    const bool utf8 = kind == ekUtf8NoBom || kind == ekUtf8Bom;
    const TTextFinder* prefilter = utf8 ? nullptr : PrefilterFor(kind);
    // A find tests an ASCII find text in GBK around its candidates, which
    // decides bytes that are all ASCII as well.
    const bool aroundCandidates = m_candidateFirst && prefilter && m_findIsAscii && m_mode == pmFind;

    // UTF-8 is searched in its own bytes: they hold the same lines as its
    // text, only with CR LF or CR where the text has LF, and a find text
    // without line breaks cannot tell the two apart. GBK bytes that are all
    // ASCII are their own text as well.
    if (!m_findHasLineBreak && (utf8 || (kind == ekAnsi && !aroundCandidates && IsAscii(bytes)))) {
        std::string_view raw(bytes);
        const bool bom = raw.starts_with(kUtf8Bom);
        if (bom)
            raw.remove_prefix(kUtf8Bom.size());
        // Only bytes without a mark can have their first candidate known.
        outcome.found = m_finder.Find(raw, from) != TTextFinder::npos;
        if (outcome.found && m_mode == pmReplace) {
            // The new text is the old one with its line breaks unified, then
            // replaced, then unified again. Replaced in the bytes and unified
            // once, it comes out the same where the bytes are unified already,
            // or where the replacement is text without a line break: every
            // break then keeps what stands beside it and every line keeps some
            // text. Otherwise the bytes are unified first (an emptied last line
            // is a line, a CR that meets an LF is two breaks).
            if (!m_replaceKeepsLineBreaks && !IsUnified(raw)) {
                DecodeTextOf(bytes, *TTuvikTextEncoding::GetTextEncoding(ekUtf8NoBom), m_decoded);
                raw = m_decoded.text;
            }
            MakeNewContent(raw, kind, bom, true, outcome);
        }
        ReleaseIfBig(m_decoded.text);
        ReleaseIfBig(m_newText);
        return;
    }

    const std::size_t at = prefilter ? prefilter->Find(bytes, from) : 0;
    if (at == TTextFinder::npos)
        return;
    if (prefilter && m_findIsAscii) {
        // The whole text is decoded only for a file to rewrite.
        outcome.found = TextHoldsAsciiFindText(bytes, kind, *prefilter, at);
        ReleaseIfBig(m_piece.text);
        if (!outcome.found || m_mode == pmFind)
            return;
        if (kind == ekAnsi && m_gbkCountsBytes) {
            PreviewGbkBytes(bytes, *prefilter, outcome);
            return;
        }
    }
    DecodeTextOf(bytes, *TTuvikTextEncoding::GetTextEncoding(kind), m_decoded);
    outcome.found = m_finder.Contains(m_decoded.text);
    if (outcome.found && m_mode == pmReplace) {
        if (m_decoded.lossCount > 0)
            outcome.refusal = kUndecodableReason;
        else
            MakeNewContent(m_decoded.text, kind, m_decoded.writeBom, false, outcome);
    }
    ReleaseIfBig(m_decoded.text);
    ReleaseIfBig(m_newText);
}

const TTextFinder* TFileProcessor::NecessaryFinder(std::string_view head) const
{
    if (m_converter)
        return nullptr;
    const TEncodingKind kind = m_forcedKind != ekNone ? m_forcedKind : TTuvikTextEncoding::MarkedKind(head);
    if (kind == ekNone)
        return m_unmarkedFinder;
    if (kind < ekAnsi || kind > ekUtf16LE)
        return nullptr;
    if (m_pattern)
        return m_patternPrefilters[kind] ? &*m_patternPrefilters[kind] : nullptr;
    // UTF-8 is searched in its bytes, unless line breaks take part.
    if (kind == ekUtf8NoBom || kind == ekUtf8Bom)
        return m_findHasLineBreak ? nullptr : &m_finder;
    return PrefilterFor(kind);
}

bool TFileProcessor::StartStream(TStream& stream, std::string_view head, std::string_view name) const
{
    stream = {};
    stream.finder = NecessaryFinder(head);
    if (stream.finder == nullptr)
        return false;
    stream.name = name;
    stream.kind = m_forcedKind != ekNone ? m_forcedKind : TTuvikTextEncoding::MarkedKind(head);
    stream.unmarked = stream.kind == ekNone;
    stream.kindOpen = stream.unmarked;
    stream.bom = head.starts_with(kUtf8Bom);
    // Bytes found prove the text where Process would take them as its
    // proof: a plain find text, in UTF-8 bytes, or ASCII in any kind.
    stream.decides = !m_pattern && m_mode == pmFind
        && (m_findIsAscii || stream.kind == ekUtf8NoBom || stream.kind == ekUtf8Bom);
    return true;
}

TFileProcessor::TStreamStep TFileProcessor::StreamWindow(TStream& stream, std::string_view window, std::uint64_t offset,
                                                         std::size_t fresh, bool last)
{
    if (stream.kindOpen) {
        // A run that began before this window ended in it: only fresh bytes
        // can begin the first one.
        const std::size_t at = FindNonAscii(window, fresh);
        if (at < window.size()) {
            bool ended = false;
            const TEncodingKind kind = TTuvikTextEncoding::UnmarkedKindOfRun(window, at, ended);
            if (!ended && !last)
                return TStreamStep::ReadWhole; // the run goes on past the window
            stream.kind = kind;
            stream.kindOpen = false;
            stream.firstNonAscii = offset + at;
        } else if (last) {
            stream.kind = TTuvikTextEncoding::UnmarkedKindWithoutRun(stream.name);
            stream.kindOpen = false;
        }
    }
    const std::size_t size = std::max<std::size_t>(stream.finder->Size(), 1);
    // Bytes found that end in the fresh bytes.
    const std::size_t from = fresh >= size - 1 ? fresh - (size - 1) : 0;
    for (std::size_t at = stream.found ? TTextFinder::npos : stream.finder->Find(window, from); at != TTextFinder::npos;
         at = stream.finder->Find(window, at + 1)) {
        if (!stream.decides)
            return TStreamStep::ReadWhole;
        const std::uint64_t fileAt = offset + at;
        // Before the first byte above 0x7F of a file without a mark, GBK and
        // UTF-8 alike hold ASCII bytes as their characters.
        if (stream.unmarked && fileAt + size <= stream.firstNonAscii) {
            stream.found = true;
            break;
        }
        bool isText = false;
        switch (stream.kind) {
        case ekUtf8NoBom:
        case ekUtf8Bom: isText = !stream.bom || fileAt >= kUtf8Bom.size(); break;
        case ekUtf16LE:
        case ekUtf16BE: isText = fileAt % 2 == 0; break;
        case ekAnsi: {
            bool undecided = false;
            isText = GbkBytesAreText(window, at, offset == 0, undecided);
            if (undecided)
                return TStreamStep::ReadWhole;
            break;
        }
        default: return TStreamStep::ReadWhole;
        }
        if (isText) {
            stream.found = true;
            break;
        }
    }
    ReleaseIfBig(m_piece.text);
    return stream.found && !stream.kindOpen ? TStreamStep::Found : TStreamStep::Undecided;
}

bool TFileProcessor::GbkBytesAreText(std::string_view bytes, std::size_t at, bool startsText, bool& undecided)
{
    undecided = false;
    // The first byte found may be the second byte of a character. A byte
    // below 0x81 always ends a character (no character starts with it, and
    // an undecodable byte is passed over alone), so decoding from the byte
    // after one gives the characters that decoding from the start gives
    // there.
    std::size_t begin = at;
    while (begin > 0 && static_cast<unsigned char>(bytes[begin - 1]) >= 0x81)
        --begin;
    // After such a byte the bytes found are ASCII characters, the text.
    if (begin == at)
        return true;
    if (begin == 0 && !startsText) {
        undecided = true;
        return false;
    }
    DecodeTextOf(bytes.substr(begin, at + m_findText.size() - begin), *TTuvikTextEncoding::GetTextEncoding(ekAnsi),
                 m_piece);
    return m_finder.Contains(m_piece.text);
}

bool TFileProcessor::TextHoldsAsciiFindText(std::string_view bytes, TEncodingKind kind, const TTextFinder& prefilter,
                                            std::size_t first)
{
    for (std::size_t at = first; at != TTextFinder::npos; at = prefilter.Find(bytes, at + 1)) {
        if (kind != ekAnsi) {
            // An ASCII code unit is a character of its own, never half of a
            // pair: bytes found at the start of a unit are the text's.
            if (at % 2 == 0)
                return true;
            continue;
        }
        bool undecided = false;
        if (GbkBytesAreText(bytes, at, true, undecided))
            return true;
    }
    return false;
}

void TFileProcessor::MakeNewContent(std::string_view text, TEncodingKind kind, bool writeBom, bool rawBytes,
                                    TFileOutcome& outcome)
{
    if (kind <= ekUtf8Bom && std::memchr(text.data(), '\0', text.size()) != nullptr) {
        outcome.refusal = kBinaryFileReason;
        return;
    }
    // UTF-8, and ASCII with an ASCII replacement, is written as it stands,
    // without another copy.
    const bool asIs = kind == ekUtf8NoBom || kind == ekUtf8Bom || (kind == ekAnsi && rawBytes && m_replaceIsAscii);
    // A preview that need not encode the new text needs only its count.
    if (m_preview && (asIs || (!rawBytes && Encodable()))) {
        outcome.replacements = static_cast<std::int64_t>(m_counter->Count(text));
        return;
    }
    std::string& newText = asIs ? outcome.body : m_newText;
    newText.clear();
    outcome.replacements = static_cast<std::int64_t>(
        ReplaceAllOccurrences(text, m_findText, m_replaceText, m_matchCase, newText));
    NormalizeLineBreaks(newText);
    if (asIs) {
        outcome.head = writeBom ? kUtf8Bom : std::string_view();
        return;
    }
    // The old text is not needed any more: a big one goes before the new
    // bytes are made.
    if (!rawBytes)
        ReleaseIfBig(m_decoded.text);
    if (EncodeText(newText, *TTuvikTextEncoding::GetTextEncoding(kind), writeBom, outcome.body) > 0) {
        outcome.refusal = kUnencodableReason;
        outcome.body.clear();
    }
}

void TFileProcessor::PreviewGbkBytes(std::string_view bytes, const TTextFinder& finder, TFileOutcome& outcome) const
{
    // The refusals come in the order of the decoding way.
    if (!TGbkScan::DecodesWhole(bytes)) {
        outcome.refusal = "文件含有无法解码的字节，未替换";
        return;
    }
    if (std::memchr(bytes.data(), '\0', bytes.size()) != nullptr) {
        outcome.refusal = "二进制文件（含有 NUL 字节），未替换";
        return;
    }
    // The text's occurrences are the find text's bytes where a character
    // starts (a trail byte may look like ASCII), left to right.
    std::int64_t count = 0;
    for (std::size_t at = finder.Find(bytes); at != TTextFinder::npos;) {
        if (TGbkScan::CharacterStartsAt(bytes, at)) {
            ++count;
            at = finder.Find(bytes, at + m_findText.size());
        } else {
            at = finder.Find(bytes, at + 1);
        }
    }
    outcome.replacements = count;
}

bool TFileProcessor::Encodable() const
{
    // Every character that GBK or UTF-16 decodes without loss encodes back,
    // and so does ASCII: a text made of those and an ASCII replacement
    // (a regular expression's references only take text of the file).
    return m_preview && m_replaceIsAscii;
}

bool TFileProcessor::LineHoldsMatch(std::string_view bytes, TEncodingKind kind, std::size_t at)
{
    // LF is a character of its own in every kind taken, never part of
    // another, and the text has one where the bytes have one: the line
    // decodes to what the whole text holds there. The LF before it goes
    // along, for what the pattern looks back at. In UTF-16 an LF is a unit
    // of its own at an even place (the mark takes the first two bytes).
    constexpr std::size_t npos = std::string_view::npos;
    const bool wide = kind == ekUtf16LE || kind == ekUtf16BE;
    const std::size_t lfByte = kind == ekUtf16BE ? 1 : 0; // the LF byte's place in its unit
    // The start of the line break whose LF byte is at `p`, or npos.
    auto breakAt = [&](std::size_t p) {
        if (!wide)
            return p;
        const std::size_t unit = p - lfByte;
        if (p < lfByte || unit % 2 != 0 || unit + 1 >= bytes.size())
            return npos;
        return bytes[unit + 1 - lfByte] == '\0' ? unit : npos;
    };
    std::size_t begin = 0;
    for (std::size_t p = at; p > 0 && (p = bytes.rfind('\n', p - 1)) != npos;) {
        if (const std::size_t unit = breakAt(p); unit != npos) {
            begin = unit;
            break;
        }
    }
    std::size_t end = bytes.size();
    for (std::size_t p = at; (p = bytes.find('\n', p)) != npos; ++p) {
        if (const std::size_t unit = breakAt(p); unit != npos) {
            end = unit + (wide ? 2 : 1);
            break;
        }
    }
    const std::string_view line = bytes.substr(begin, end - begin);
    DecodeTextOf(line, *TTuvikTextEncoding::GetTextEncoding(kind == ekAnsi && IsAscii(line) ? ekUtf8NoBom : kind),
                 m_piece);
    const bool found = m_pattern->FoundInPiece(m_piece.text, begin == 0 ? 0 : 1);
    ReleaseIfBig(m_piece.text);
    return found;
}

void TFileProcessor::ProcessPattern(std::string_view bytes, TEncodingKind kind, std::size_t from, TFileOutcome& outcome)
{
    if (const std::optional<TTextFinder>& prefilter = m_patternPrefilters[kind]) {
        const std::size_t at = prefilter->Find(bytes, from);
        if (at == TTextFinder::npos)
            return;
        // Every match begins with the prefix, so none lies before this line:
        // a match that the line decides is the file's first. A find needs
        // no more.
        if (m_candidateFirst && m_mode == pmFind && LineHoldsMatch(bytes, kind, at)) {
            outcome.found = true;
            return;
        }
    }
    // GBK bytes that are all ASCII are their own UTF-8 text.
    const bool utf8 = kind == ekUtf8NoBom || kind == ekUtf8Bom;
    const bool asciiGbk = kind == ekAnsi && IsAscii(bytes);
    DecodeTextOf(bytes, *TTuvikTextEncoding::GetTextEncoding(asciiGbk ? ekUtf8NoBom : kind), m_decoded);
    const std::string& text = m_decoded.text;
    std::size_t begin = 0, end = 0;
    const TMatchResult found = text.empty() ? TMatchResult::NotFound : m_pattern->Find(text, 0, begin, end);
    outcome.found = found != TMatchResult::NotFound;
    if (found == TMatchResult::Failed)
        outcome.refusal = m_pattern->FailureReason();
    if (found != TMatchResult::Found || m_mode != pmReplace) {
        ReleaseIfBig(m_decoded.text);
        ReleaseIfBig(m_newText);
        return;
    }

    if (m_decoded.lossCount > 0) {
        outcome.refusal = kUndecodableReason;
    } else if (kind <= ekUtf8Bom && std::memchr(text.data(), '\0', text.size()) != nullptr) {
        outcome.refusal = kBinaryFileReason;
    } else {
        // UTF-8 is written as it stands, without another copy.
        std::string& newText = utf8 ? outcome.body : m_newText;
        newText.clear();
        if (m_pattern->ReplaceAll(text, newText) == TMatchResult::Failed) {
            outcome.refusal = m_pattern->FailureReason();
            outcome.body.clear();
        } else {
            outcome.replacements = static_cast<std::int64_t>(m_pattern->Replacements());
            NormalizeLineBreaks(newText);
            if (utf8) {
                outcome.head = m_decoded.writeBom ? kUtf8Bom : std::string_view();
            } else if (asciiGbk && IsAscii(newText)) {
                outcome.body.swap(newText);
            } else if (!Encodable()) {
                ReleaseIfBig(m_decoded.text);
                if (EncodeText(newText, *TTuvikTextEncoding::GetTextEncoding(kind), m_decoded.writeBom, outcome.body)
                    > 0) {
                    outcome.refusal = kUnencodableReason;
                    outcome.body.clear();
                }
            }
        }
    }
    ReleaseIfBig(m_decoded.text);
    ReleaseIfBig(m_newText);
}
