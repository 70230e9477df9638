#pragma once

#include "u_task.h"
#include "u_text_pattern.h"
#include "u_text_search.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Whether file processors look for the find text's bytes first: a file
// whose bytes cannot hold the text is passed over without its encoding being
// detected, and a find tests GBK only around the bytes found. Tests turn it
// off to compare with detecting every file and testing it whole. Read when a
// processor is made.
std::atomic<bool>& CandidateFirstAllowed();

// What the processing of one file found.
struct TFileOutcome
{
    bool found = false;
    // ekNone: not a text file the task takes, or one whose bytes proved
    // without its kind that it does not hold the text.
    TEncodingKind kind = ekNone;
    // Replace mode, found: why the file is not rewritten, or (when empty) its
    // new content, `head` followed by `body`.
    std::string refusal;
    std::string_view head;
    std::string body;
    std::int64_t replacements = 0; // in the new content
    // A conversion's file already in the target encoding: found, with
    // kInTargetText as its refusal, so that nothing rewrites it.
    bool inTarget = false;

    // As a fresh outcome, but the body keeps its storage.
    void Clear()
    {
        found = false;
        kind = ekNone;
        refusal.clear();
        head = {};
        body.clear();
        replacements = 0;
        inTarget = false;
    }
};

class TFileConverter;

// Tests one file's bytes for the find text and, in replace mode, makes the
// new content of a file that holds it: in the encoding it was read in, with
// its byte-order mark exactly when it had one, every line ended by LF. A
// rewrite that would lose anything is refused with a reason instead. No
// threads and no file system: bytes in, outcome out. A find text that is a
// regular expression, or must stand as a whole word, is matched on the
// file's decoded text; a file on which the matcher fails (past its limits)
// is found with the reason as its refusal, in either mode.
class TFileProcessor
{
public:
    explicit TFileProcessor(const TTaskRequest& request);
    ~TFileProcessor();
    // It points into itself.
    TFileProcessor(const TFileProcessor&) = delete;
    TFileProcessor& operator=(const TFileProcessor&) = delete;

    // `bytes` is the whole file as read and `name` its file name.
    // `outcome` is overwritten; its body keeps its storage when the caller
    // hands it back.
    void Process(std::string_view bytes, std::string_view name, TFileOutcome& outcome);
    // For a find in a file too big to hold whole: what the file's bytes
    // must hold for Process to find anything in them, given its first bytes
    // (at least 4, or all); none where only the whole file tells.
    const TTextFinder* NecessaryFinder(std::string_view head) const;

    // A find streamed through a file too big to hold whole, window by
    // window: where its bytes decide what Process would find, no window
    // needs to hold the whole file.
    struct TStream
    {
        const TTextFinder* finder = nullptr; // of what the bytes must hold
        std::string_view name;
        TEncodingKind kind = ekNone; // ekNone: unmarked, no non-ASCII run met yet
        bool unmarked = false;
        bool bom = false;                         // begins with the UTF-8 mark
        bool decides = false;                     // bytes found can prove the text
        bool kindOpen = false;                    // unmarked and its first run not met whole yet
        bool found = false;                       // ahead of its kind: no non-ASCII byte before the text
        std::uint64_t firstNonAscii = UINT64_MAX; // file offset, unmarked only
    };
    enum class TStreamStep : std::uint8_t { Undecided, Found, ReadWhole };
    // Starts a stream on the file's first bytes (at least 4, or all).
    // False where the file is to be read whole.
    bool StartStream(TStream& stream, std::string_view head, std::string_view name) const;
    // Tests a window of the stream: `window` begins at `offset` in the file,
    // its bytes before `fresh` were in the window before, and `last` says
    // that it ends the file. Found: the file holds the text, its kind in
    // `kind`. ReadWhole: only the whole file tells. Undecided after the last
    // window: the file does not hold the text.
    TStreamStep StreamWindow(TStream& stream, std::string_view window, std::uint64_t offset, std::size_t fresh,
                             bool last);

private:
    const TTextFinder* PrefilterFor(TEncodingKind kind) const;
    // Whether the text of GBK or UTF-16 `bytes` holds an ASCII find text,
    // decoding only the pieces that end where `prefilter` finds its bytes,
    // the first of them at `first`.
    bool TextHoldsAsciiFindText(std::string_view bytes, TEncodingKind kind, const TTextFinder& prefilter,
                                std::size_t first);
    // Whether the ASCII find text's bytes found at `at` in GBK `bytes` are
    // the text, not the end of a character before it. Where that depends on
    // bytes before `bytes` (`startsText` false) it is `undecided`.
    bool GbkBytesAreText(std::string_view bytes, std::size_t at, bool startsText, bool& undecided);
    // Whether the line of `bytes` around `at` holds a match that the rest of
    // the text cannot change.
    bool LineHoldsMatch(std::string_view bytes, TEncodingKind kind, std::size_t at);
    // `from`: where the pattern's first candidate may be.
    void ProcessPattern(std::string_view bytes, TEncodingKind kind, std::size_t from, TFileOutcome& outcome);
    // `rawBytes`: `text` is the file's own bytes (UTF-8, or GBK that is all
    // ASCII), perhaps with its line breaks unified; else its decoded text.
    void MakeNewContent(std::string_view text, TEncodingKind kind, bool writeBom, bool rawBytes, TFileOutcome& outcome);
    // Whether a preview may take the new text of a decoded file as one its
    // encoding can hold, without encoding it.
    bool Encodable() const;
    // A preview of a GBK file that holds the ASCII find text, told from its
    // bytes what decoding it whole would tell: whether it decodes whole,
    // whether it is binary, and the replacements.
    void PreviewGbkBytes(std::string_view bytes, const TTextFinder& finder, TFileOutcome& outcome) const;

    const TProcessMode m_mode;
    // A preview: the new content is made only as far as it tells the
    // number of replacements and whether the file's encoding can hold it.
    const bool m_preview;
    const TEncodingKind m_forcedKind;
    const std::string m_findText; // ASCII upper-cased unless case is matched
    const std::string m_replaceText;
    const bool m_matchCase;
    const bool m_findHasLineBreak;
    const bool m_replaceKeepsLineBreaks; // not empty, no CR and no LF
    const bool m_replaceIsAscii;
    const bool m_findIsAscii;
    const bool m_candidateFirst; // see CandidateFirstAllowed
    const TTextFinder m_finder;
    // A preview's, for a plain find text: counts without making new text.
    std::optional<TOccurrenceCounter> m_counter;
    bool m_gbkCountsBytes = false; // whether PreviewGbkBytes may serve
    // The find text in the bytes of GBK and UTF-16, where it can be had
    // exactly: a file whose bytes do not hold it cannot hold it in its text
    // either, and is not decoded at all.
    std::optional<TTextFinder> m_gbkPrefilter, m_utf16lePrefilter, m_utf16bePrefilter;

    // Finds what the bytes of a file without a byte-order mark must hold for
    // the file to hold the find text (or the pattern's required prefix),
    // whether it is GBK or UTF-8; none where the bytes prove nothing.
    const TTextFinder* m_unmarkedFinder = nullptr;

    // A regular expression or whole words; none for a plain find text.
    std::optional<TTextPattern> m_pattern;
    // The pattern's required prefix in each kind's bytes, as above: indexed
    // by the kind (ekAnsi to ekUtf16LE).
    std::optional<TTextFinder> m_patternPrefilters[ekUtf16LE + 1];

    // Reused from file to file, so that big files do not cost fresh pages
    // every time.
    TDecodedText m_decoded;
    TDecodedText m_piece; // see TextHoldsAsciiFindText and LineHoldsMatch
    std::string m_newText;

    // A conversion's, which takes every file instead (IsConversion).
    std::unique_ptr<TFileConverter> m_converter;
};
