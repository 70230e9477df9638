#pragma once

#include "u_task.h"

#include <string>
#include <string_view>

struct TFileOutcome;

// Why a conversion leaves a file as it is: the text of its record.
inline constexpr const char* kInTargetText = "无需转换";

// The file processor of a conversion (TTaskRequest::convertTo): one file's
// bytes in, its new content or the reason it keeps its old one out. A file is
// converted only when nothing of it is lost: its bytes decode without a
// single substitution, its text (after the replacement, if any) encodes to
// the target exactly, and the new bytes decode back to that very text. Line
// breaks are kept as they are, byte for byte in each encoding. No threads
// and no file system.
class TFileConverter
{
public:
    explicit TFileConverter(const TTaskRequest& request);

    // As TFileProcessor::Process. Every text file of the kinds the request
    // takes is found; one already in the target has `inTarget` set.
    void Process(std::string_view bytes, std::string_view name, TFileOutcome& outcome);

private:
    // The new content into outcome.body from the file's text; false with
    // outcome.refusal set where it would lose anything.
    bool Encode(std::string_view text, TFileOutcome& outcome);

    const TEncodingKind m_target;
    const TTextEncoding& m_targetEncoding;
    const std::uint32_t m_from;
    const TEncodingKind m_forcedKind;
    const std::string m_findText; // ASCII upper-cased unless case is matched
    const std::string m_replaceText;
    const bool m_matchCase;

    // Reused from file to file, as the file processor's.
    std::string m_text;
    std::string m_replaced;
    std::string m_check;
};
