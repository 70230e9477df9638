#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum TEncodingKind : std::uint8_t {
    ekNone = 0,
    ekAnsi = 1,
    ekUtf8NoBom = 2,
    ekUtf8Bom = 3,
    ekUtf16BE = 4,
    ekUtf16LE = 5,
    ekUtf32BE = 6,
    ekUtf32LE = 7,
};

// Converts between a file's bytes and the program's internal UTF-8 text.
// Instances are process-wide, immutable and safe to use from any thread;
// callers never free them.
class TTextEncoding
{
public:
    virtual ~TTextEncoding() = default;

    virtual const char* Name() const = 0;
    // The byte-order mark; empty for GBK.
    virtual std::string_view Bom() const = 0;
    // Appends the UTF-8 text of `bytes` to `text`. Returns how many
    // substitutions it made: undecodable input became "?" (or, for a trailing
    // partial code unit, was dropped). 0 means the text holds all of `bytes`.
    virtual std::size_t Decode(std::string_view bytes, std::string& text) const = 0;
    // Appends the encoded form of the UTF-8 `text` to `bytes`. Returns how many
    // characters (and bytes of invalid UTF-8) had no exact form in the target
    // and were transliterated or became "?". 0 means that decoding the bytes
    // gives `text` back exactly.
    virtual std::size_t Encode(std::string_view text, std::string& bytes) const = 0;

    // The exact text of `bytes` (tuvik_exact_text.h), appended to `text`.
    // Returns how much of the input it could not keep: none for UTF-8 and
    // GBK, whose undecodable bytes are escaped; UTF-16 and UTF-32 turn
    // units that are no character into "?" and drop a partial last unit,
    // as Decode does.
    virtual std::size_t DecodeExact(std::string_view bytes, std::u16string& text) const;
    // Appends the encoded form of an exact text. Returns how many characters
    // had no exact form and were transliterated or became "?"; an escaped
    // byte counts as one in an encoding whose units are wider than a byte.
    // 0 means that DecodeExact of the bytes gives `text` back.
    virtual std::size_t EncodeExact(std::u16string_view text, std::string& bytes) const;

protected:
    // EncodeExact through Encode, one piece of UTF-8 between escaped bytes
    // at a time; `byteWise`: the escaped bytes are written as they are.
    std::size_t EncodeExactThroughUtf8(std::u16string_view text, std::string& bytes, bool byteWise) const;
};

// The text of a file as the program searches it: the file's lines, each
// followed by LF.
struct TDecodedText
{
    std::string text;
    bool writeBom = false;     // the file began with the encoding's own mark
    std::size_t lossCount = 0; // substitutions made while decoding
};

// The exact text of a file, for the editor: see tuvik_exact_text.h.
struct TExactText
{
    std::u16string text;       // line breaks LF; a non-empty text ends with LF
    bool writeBom = false;     // the file began with the encoding's own mark
    std::size_t lossCount = 0; // what DecodeExact could not keep
};

class TTuvikTextEncoding
{
public:
    // Never fails: a file that cannot be read is ekAnsi.
    static TEncodingKind DetectEncodingKind(const std::string& fileName);
    // The same decision on a file's bytes already in memory (the whole file, or
    // any prefix of it that holds its first non-ASCII run and at least its
    // first 4 bytes).
    static TEncodingKind DetectEncodingKindOfBytes(std::string_view bytes, std::string_view fileName);
    // The kind that the byte-order mark at the start of `bytes` decides, or
    // ekNone for bytes without one; the first step of the detection.
    static TEncodingKind MarkedKind(std::string_view bytes);
    // The detection of a file without a byte-order mark that is met piece by
    // piece: the kind that the first non-ASCII run at or after `from` in
    // `bytes` decides, or ekNone where `bytes` hold none from there. `ended`
    // tells whether a byte of `bytes` ended the run; where none did, the
    // run may go on after them. UnmarkedKindWithoutRun is the kind of a file
    // of 2 bytes or more without a run.
    static TEncodingKind UnmarkedKindOfRun(std::string_view bytes, std::size_t from, bool& ended);
    static TEncodingKind UnmarkedKindWithoutRun(std::string_view fileName);

    static std::string ReadFirstNonAsciiRun(const std::string& fileName);
    static std::string FirstNonAsciiRun(std::string_view bytes);

    static std::string GetEncodingKindName(TEncodingKind kind);
    static const TTextEncoding* GetTextEncoding(TEncodingKind kind);
    static bool HasBom(TEncodingKind kind);

    // The main window's encoding choice (0 to 5) as the task's forced kind;
    // ekNone means "detect every file".
    static TEncodingKind EncodingChoiceToKind(int choice);
};

// The program's text of a file from its bytes. A UTF-8 file is turned into
// its text in its own buffer, so `bytes` is consumed: afterwards it holds
// result.text's old storage. Both buffers keep their capacity, so a caller that
// decodes file after file with the same two strings allocates (and
// page-faults) only when a file is bigger than every one before it.
void DecodeText(std::string& bytes, const TTextEncoding& encoding, TDecodedText& result);
// The same without changing `bytes`: UTF-8 is copied into `result`.
void DecodeTextOf(std::string_view bytes, const TTextEncoding& encoding, TDecodedText& result);
TDecodedText DecodeText(std::string bytes, const TTextEncoding& encoding);

// The exact text of a file from its bytes: the mark skipped, CR LF and lone
// CR made LF, a final LF added to a text that lacks one.
void DecodeExactText(std::string_view bytes, const TTextEncoding& encoding, TExactText& result);
// The bytes of a file whose exact text is `text`, appended to `bytes`.
// Returns the loss count of TTextEncoding::EncodeExact.
std::size_t EncodeExactText(std::u16string_view text, const TTextEncoding& encoding, bool writeBom, std::string& bytes);

// Reads a whole file. Throws TFileError (tuvik_file.h) when it cannot be read.
TDecodedText LoadTextFileText(const std::string& fileName, const TTextEncoding& encoding);
void LoadTextFile(const std::string& fileName, const TTextEncoding& encoding, std::vector<std::string>& lines,
                  bool& writeBom);

// The bytes of a file whose text is `text` (lines each followed by LF),
// appended to `bytes`. Returns the loss count of TTextEncoding::Encode.
std::size_t EncodeText(std::string_view text, const TTextEncoding& encoding, bool writeBom, std::string& bytes);

// Writes the lines, each followed by LF, with the mark first when `writeBom`.
// The old file stays intact when writing fails (TFileError). Returns the
// loss count of TTextEncoding::Encode.
std::size_t SaveTextFile(const std::string& fileName, const std::vector<std::string>& lines,
                         const TTextEncoding& encoding, bool writeBom);

// Turns every CR LF pair and lone CR of `text` into LF and ends a non-empty
// text with LF, in place.
void NormalizeLineBreaks(std::string& text);

// Appends the lines of `text` to `lines`; breaks are CR LF, CR and LF, and a
// break at the very end starts no further line.
void SplitLines(std::string_view text, std::vector<std::string>& lines);
