#include "u_file_converter.h"

#include "common/tuvik_file.h"
#include "common/tuvik_function.h"
#include "common/tuvik_utf8.h"
#include "encoding/tuvik_strict_text.h"
#include "u_file_processor.h"
#include "u_text_search.h"

#include <cstdio>
#include <cstring>

namespace {

std::string KindName(TEncodingKind kind)
{
    return TTuvikTextEncoding::GetEncodingKindName(kind);
}

std::string UndecodableReason(std::size_t offset, unsigned char byte, TEncodingKind kind)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", byte);
    return "偏移 " + std::to_string(offset) + " 处的字节 " + hex + " 无法按" + KindName(kind) + "解码，未转换";
}

std::string UnencodableReason(const tuvik_strict_text::TUnencodable& found, TEncodingKind target)
{
    std::string reason = "第 " + std::to_string(found.line) + " 行的";
    if (found.codePoint != 0) {
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(found.codePoint));
        char utf8[4];
        const std::size_t length = static_cast<std::size_t>(tuvik_utf8::PutChar(utf8, found.codePoint) - utf8);
        reason += "字符“" + std::string(utf8, length) + "”（" + code + "）";
    } else {
        reason += "文字";
    }
    return reason + "无法用" + KindName(target) + "保存，未转换";
}

} // namespace

TFileConverter::TFileConverter(const TTaskRequest& request)
    : m_target(request.convertTo)
    , m_targetEncoding(*TTuvikTextEncoding::GetTextEncoding(request.convertTo))
    , m_from(request.convertFrom)
    , m_forcedKind(request.forcedKind)
    , m_findText(request.matchCase ? request.findText : AsciiUpperCase(request.findText))
    , m_replaceText(request.replaceText)
    , m_matchCase(request.matchCase)
{
}

void TFileConverter::Process(std::string_view bytes, std::string_view name, TFileOutcome& outcome)
{
    outcome.Clear();

    const TEncodingKind kind = m_forcedKind != ekNone ? m_forcedKind
                                                      : TTuvikTextEncoding::DetectEncodingKindOfBytes(bytes, name);
    if (kind < ekAnsi || kind > ekUtf16LE || (m_from != 0 && (m_from & (1u << kind)) == 0))
        return;
    outcome.found = true;
    outcome.kind = kind;
    const TTextEncoding& encoding = *TTuvikTextEncoding::GetTextEncoding(kind);
    std::string_view body = bytes;
    if (body.starts_with(encoding.Bom()) && !encoding.Bom().empty())
        body.remove_prefix(encoding.Bom().size());
    const std::size_t markSize = bytes.size() - body.size();

    // A binary file is no text in any encoding, its own included.
    const bool byteWise = kind <= ekUtf8Bom;
    if (byteWise && std::memchr(body.data(), '\0', body.size()) != nullptr) {
        outcome.refusal = "二进制文件（含有 NUL 字节），未转换";
        return;
    }
    // Bytes without a mark that are all ASCII read the same as GBK and as
    // UTF-8, with or without a mark: they are in every target but UTF-16.
    const bool byteWiseTarget = m_target <= ekUtf8Bom;
    const bool asciiOnly = markSize == 0 && (kind == ekAnsi || kind == ekUtf8NoBom) && IsAscii(bytes);
    if (kind == m_target || bytes.empty() || (asciiOnly && byteWiseTarget)) {
        outcome.inTarget = true;
        outcome.refusal = kInTargetText;
        return;
    }
    if (const std::size_t bad = tuvik_strict_text::FirstUndecodableByte(body, kind); bad != body.size()) {
        outcome.refusal = UndecodableReason(markSize + bad, static_cast<unsigned char>(body[bad]), kind);
        return;
    }
    m_text.clear();
    if (encoding.Decode(body, m_text) != 0) {
        // The strict check above and the decoder disagree: nothing is risked.
        outcome.refusal = "文件含有无法解码的字节，未转换";
        return;
    }
    if (!byteWise && std::memchr(m_text.data(), '\0', m_text.size()) != nullptr) {
        outcome.refusal = "二进制文件（含有 U+0000 字符），未转换";
        return;
    }
    std::string_view text = m_text;
    if (!m_findText.empty()) {
        m_replaced.clear();
        outcome.replacements = static_cast<std::int64_t>(
            ReplaceAllOccurrences(text, m_findText, m_replaceText, m_matchCase, m_replaced));
        if (outcome.replacements > 0)
            text = m_replaced;
    }
    Encode(text, outcome);
    ReleaseIfBig(m_text);
    ReleaseIfBig(m_replaced);
    ReleaseIfBig(m_check);
}

bool TFileConverter::Encode(std::string_view text, TFileOutcome& outcome)
{
    const bool utf8 = m_target == ekUtf8NoBom || m_target == ekUtf8Bom;
    outcome.head = m_target == ekUtf8NoBom || m_target == ekAnsi ? std::string_view() : m_targetEncoding.Bom();
    std::string& body = outcome.body;
    if (utf8) {
        // The text is its own UTF-8 form: it is handed over, not copied.
        std::string& own = text.data() == m_text.data() ? m_text : m_replaced;
        body.swap(own);
        own.clear();
        text = body;
    } else if (m_targetEncoding.Encode(text, body) != 0) {
        body.clear();
        outcome.head = {};
        outcome.refusal = UnencodableReason(tuvik_strict_text::FirstUnencodableChar(text, m_targetEncoding), m_target);
        return false;
    }
    // The proof: the new bytes, read back as the target is read, give the
    // text whole and unchanged. A UTF-8 body is the text itself, so reading
    // it back is checking that every byte of it decodes.
    m_check.clear();
    const bool whole = utf8 ? tuvik_strict_text::FirstUndecodableByte(body, m_target) == body.size()
                            : m_targetEncoding.Decode(body, m_check) == 0 && m_check == text;
    if (!whole) {
        body.clear();
        outcome.head = {};
        outcome.refusal = "转换后的内容读回时与原文不一致，未转换";
        return false;
    }
    return true;
}
