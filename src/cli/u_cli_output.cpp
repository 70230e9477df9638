/*
 * Formats output for the command line and writes it to the terminal. Base64 and JsonString are the
 * encoders that JsonBytes picks between, and TJsonObject builds one JSON line from them, field by
 * field. TConsoleOutput serialises every write to standard output and standard error behind one
 * mutex. It keeps two flags between calls: whether a progress line is on screen, which is removed
 * before other text is printed, and whether standard output has failed, which stops further writes
 * there.
 */
#include "u_cli_output.h"

#include "common/tuvik_utf8.h"

#include <cerrno>
#include <unistd.h>

namespace {

// True only if the whole input decodes as UTF-8; a decode length of 0 marks an invalid or cut-off
// sequence. An empty input is true.
bool IsUtf8(std::string_view bytes)
{
    const auto* p = reinterpret_cast<const tuvik_utf8::uchar*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        const int length = tuvik_utf8::DecodeChar(p + i, bytes.size() - i, cp);
        if (length == 0)
            return false;
        i += static_cast<std::size_t>(length);
    }
    return true;
}

void WriteAllTo(int fd, std::string_view bytes)
{
    // Retries writes interrupted by a signal and continues after short writes. On an error or a
    // zero-byte write it gives up silently, so the rest of the text is dropped.
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace

std::string Base64(std::string_view bytes)
{
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Each full group of 3 bytes becomes 4 digits, taken 6 bits at a time from a 24-bit value.
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16)
            | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0})
            text += kDigits[(v >> shift) & 63];
    }
    // The tail of 1 or 2 bytes is padded to 4 characters. For example, "Ma" gives v = 0x4D6100, so
    // the digits are 19, 22 and 4, and the output is "TWE=". A single "M" gives "TQ==".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2)
            v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        text += kDigits[(v >> 18) & 63];
        text += kDigits[(v >> 12) & 63];
        text += rest == 2 ? kDigits[(v >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

std::string JsonString(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string json = "\"";
    const auto* p = reinterpret_cast<const tuvik_utf8::uchar*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const int length = tuvik_utf8::DecodeChar(p + i, text.size() - i, cp);
        // Each invalid byte becomes one U+FFFD, and decoding goes on at the next byte, so the rest
        // of the text is kept.
        if (length == 0) {
            json += "\xEF\xBF\xBD"; // U+FFFD
            ++i;
            continue;
        }
        switch (cp) {
        case '"': json += "\\\""; break;
        case '\\': json += "\\\\"; break;
        case '\n': json += "\\n"; break;
        case '\r': json += "\\r"; break;
        case '\t': json += "\\t"; break;
        default:
            if (cp < 0x20 || cp == 0x7F) {
                json += "\\u00";
                json += kHex[cp >> 4];
                json += kHex[cp & 15];
            } else {
                json.append(text.substr(i, static_cast<std::size_t>(length)));
            }
        }
        i += static_cast<std::size_t>(length);
    }
    return json + "\"";
}

std::string JsonBytes(std::string_view bytes)
{
    // Valid UTF-8 is written as readable text. Anything else goes out as base64, so the exact
    // bytes can be recovered.
    if (IsUtf8(bytes))
        return "{\"text\":" + JsonString(bytes) + "}";
    return "{\"bytes\":\"" + Base64(bytes) + "\"}";
}

// The object starts with its "type" field. Because of this, every later field can safely begin
// with a comma.
TJsonObject::TJsonObject(std::string_view type)
    : m_json("{\"type\":" + JsonString(type))
{
}

void TJsonObject::Name(std::string_view name)
{
    m_json += ",";
    m_json += JsonString(name);
    m_json += ":";
}

TJsonObject& TJsonObject::Text(std::string_view name, std::string_view text)
{
    Name(name);
    m_json += JsonString(text);
    return *this;
}

TJsonObject& TJsonObject::Bytes(std::string_view name, std::string_view bytes)
{
    Name(name);
    m_json += JsonBytes(bytes);
    return *this;
}

TJsonObject& TJsonObject::Number(std::string_view name, std::int64_t value)
{
    Name(name);
    m_json += std::to_string(value);
    return *this;
}

TJsonObject& TJsonObject::Flag(std::string_view name, bool value)
{
    Name(name);
    m_json += value ? "true" : "false";
    return *this;
}

// The value is inserted as it is, so the caller must pass well-formed JSON.
TJsonObject& TJsonObject::Raw(std::string_view name, std::string_view json)
{
    Name(name);
    m_json += json;
    return *this;
}

// Whether progress is shown is decided once, from standard error alone.
TConsoleOutput::TConsoleOutput(char separator)
    : m_separator(separator)
    , m_progress(::isatty(STDERR_FILENO) == 1)
{
}

bool TConsoleOutput::WriteOut(std::string_view bytes, bool separator)
{
    std::lock_guard lock(m_mutex);
    // After a failed write, m_closed stays set, and every later write returns false without
    // trying.
    if (m_closed)
        return false;
    // On one terminal, records go below the progress line, which comes back
    // with the next update.
    if (m_progressShown && ::isatty(STDOUT_FILENO) == 1) {
        ClearProgress();
        std::fflush(stderr);
    }
    // A failed write of the record or of its separator marks standard output as closed.
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()
        || (separator && std::fputc(m_separator, stdout) == EOF)) {
        m_closed = true;
        return false;
    }
    return true;
}

bool TConsoleOutput::Record(std::string_view bytes)
{
    return WriteOut(bytes, true);
}

bool TConsoleOutput::JsonLine(const std::string& json)
{
    return WriteOut(json + "\n", false);
}

void TConsoleOutput::Message(std::string_view line)
{
    std::lock_guard lock(m_mutex);
    // Removes the progress line and flushes standard output first, so the message appears after
    // the records written before it.
    ClearProgress();
    // Standard output goes first: what it holds came before.
    std::fflush(stdout);
    std::string text(line);
    text += '\n';
    WriteAllTo(STDERR_FILENO, text);
}

void TConsoleOutput::Progress(std::string_view text)
{
    // m_progress is const, so it can be read before taking the lock.
    if (!m_progress)
        return;
    std::lock_guard lock(m_mutex);
    if (text.empty()) {
        ClearProgress();
        return;
    }
    std::fflush(stdout);
    std::string line = "\r";
    line += text;
    line += "\x1b[K"; // clears what a longer line left
    WriteAllTo(STDERR_FILENO, line);
    m_progressShown = true;
}

void TConsoleOutput::ClearProgress()
{
    if (!m_progressShown)
        return;
    // Returns to the start of the line and erases it; the next Progress call redraws it.
    WriteAllTo(STDERR_FILENO, "\r\x1b[K");
    m_progressShown = false;
}

bool TConsoleOutput::Flush()
{
    std::lock_guard lock(m_mutex);
    // Also returns false if an earlier write had already closed standard output.
    if (std::fflush(stdout) != 0)
        m_closed = true;
    return !m_closed;
}
