#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

// Bytes as standard base64 (RFC 4648, with padding).
std::string Base64(std::string_view bytes);

// A JSON string literal of `text`, quotes included. Bytes that are not
// valid UTF-8 become U+FFFD: for the program's own messages, which may
// quote a path.
std::string JsonString(std::string_view text);
// Bytes as JSON without loss: {"text":"..."} when they are valid UTF-8,
// else {"bytes":"BASE64"}, as ripgrep writes paths and lines.
std::string JsonBytes(std::string_view bytes);

// One JSON object on one line, built field by field.
class TJsonObject
{
public:
    explicit TJsonObject(std::string_view type);
    TJsonObject& Text(std::string_view name, std::string_view text);   // a message of the program
    TJsonObject& Bytes(std::string_view name, std::string_view bytes); // a path or a text of the user
    TJsonObject& Number(std::string_view name, std::int64_t value);
    TJsonObject& Flag(std::string_view name, bool value);
    TJsonObject& Raw(std::string_view name, std::string_view json);
    // The object with its closing brace.
    std::string Json() const { return m_json + "}"; }

private:
    void Name(std::string_view name);
    std::string m_json;
};

// Standard output and standard error of the command line, shared by the
// threads that print: whole records never mix, and the progress line on a
// terminal is taken away before anything else is printed.
class TConsoleOutput
{
public:
    // `separator` ends each path of standard output: LF, or NUL for -0.
    explicit TConsoleOutput(char separator = '\n');

    char Separator() const { return m_separator; }
    // Writes `bytes` and the separator to standard output. False once
    // standard output is closed (a reader that went away): nothing more
    // can be written there.
    bool Record(std::string_view bytes);
    // A JSON line to standard output.
    bool JsonLine(const std::string& json);
    // A line to standard error (a message, the summary).
    void Message(std::string_view line);
    // The live progress line, on standard error when it is a terminal;
    // an empty text takes it away.
    void Progress(std::string_view text);
    bool ShowsProgress() const { return m_progress; }
    // Flushes standard output; false when it could not be written.
    bool Flush();
    bool OutputClosed() const { return m_closed; }

private:
    bool WriteOut(std::string_view bytes, bool separator);
    void ClearProgress(); // m_mutex held

    std::mutex m_mutex;
    const char m_separator;
    const bool m_progress;
    bool m_progressShown = false;
    bool m_closed = false;
};
