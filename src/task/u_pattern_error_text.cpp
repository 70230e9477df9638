/*
 * Maps a PCRE2 error code to the program's own message by looking it up in one constant table of
 * code and text pairs. The table covers three groups of codes a user can meet: compile errors of
 * an expression, errors of a replacement string, and a match stopped by one of the matcher's
 * limits. A code the table does not list gives an empty view, and the caller then uses PCRE2's own
 * message. Several codes share one text, so a text alone does not tell which code produced it.
 */
#include "u_pattern_error_text.h"

#include "common/tuvik_error_text.h"

// pcre2.h expects the code unit width to be set before it is included, and 8 selects the 8-bit
// library names. The error constants used below come from this header.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace {

// Each entry pairs a PCRE2 error constant with a static string, so the returned views never
// dangle. Both out-of-memory codes, one from compiling and one from matching, point at the shared
// kOutOfMemoryText. The two nesting-depth codes show the same words. The texts of the match-limit
// group name only which limit was reached, so a caller can place them inside a longer sentence.
constexpr TCodeText kTexts[] = {
    {PCRE2_ERROR_END_BACKSLASH, "表达式以“\\”结尾"},
    {PCRE2_ERROR_END_BACKSLASH_C, "表达式以“\\c”结尾"},
    {PCRE2_ERROR_UNKNOWN_ESCAPE, "“\\”后面是无法识别的字符"},
    {PCRE2_ERROR_QUANTIFIER_OUT_OF_ORDER, "{} 量词中的数字前大后小"},
    {PCRE2_ERROR_QUANTIFIER_TOO_BIG, "{} 量词中的数字太大"},
    {PCRE2_ERROR_MISSING_SQUARE_BRACKET, "字符类缺少结尾的“]”"},
    {PCRE2_ERROR_ESCAPE_INVALID_IN_CLASS, "字符类中的转义序列无效"},
    {PCRE2_ERROR_CLASS_RANGE_ORDER, "字符类中的范围前大后小"},
    {PCRE2_ERROR_QUANTIFIER_INVALID, "量词前面没有可以重复的内容"},
    {PCRE2_ERROR_INVALID_AFTER_PARENS_QUERY, "“(?”或“(?-”后面是无法识别的字符"},
    {PCRE2_ERROR_POSIX_CLASS_NOT_IN_CLASS, "POSIX 字符类只能写在方括号之内，如 [[:alpha:]]"},
    {PCRE2_ERROR_POSIX_NO_SUPPORT_COLLATING, "不支持 POSIX 排序元素"},
    {PCRE2_ERROR_MISSING_CLOSING_PARENTHESIS, "缺少右括号“)”"},
    {PCRE2_ERROR_BAD_SUBPATTERN_REFERENCE, "引用了不存在的分组"},
    {PCRE2_ERROR_MISSING_COMMENT_CLOSING, "注释“(?#”缺少右括号“)”"},
    {PCRE2_ERROR_PARENTHESES_NEST_TOO_DEEP, "括号嵌套太深"},
    {PCRE2_ERROR_PATTERN_TOO_LARGE, "正则表达式太大"},
    {PCRE2_ERROR_HEAP_FAILED, kOutOfMemoryText},
    {PCRE2_ERROR_UNMATCHED_CLOSING_PARENTHESIS, "右括号“)”没有对应的左括号"},
    {PCRE2_ERROR_MISSING_CONDITION_CLOSING, "条件缺少右括号“)”"},
    {PCRE2_ERROR_LOOKBEHIND_NOT_FIXED_LENGTH, "后行断言的长度不固定"},
    {PCRE2_ERROR_ZERO_RELATIVE_REFERENCE, "相对引用不能为零"},
    {PCRE2_ERROR_TOO_MANY_CONDITION_BRANCHES, "条件分组的分支多于两个"},
    {PCRE2_ERROR_CONDITION_ASSERTION_EXPECTED, "“(?(”后面应是断言"},
    {PCRE2_ERROR_BAD_RELATIVE_REFERENCE, "“(?+”或“(?-”后面应是数字"},
    {PCRE2_ERROR_UNKNOWN_POSIX_CLASS, "未知的 POSIX 字符类名称"},
    {PCRE2_ERROR_PARENTHESES_STACK_CHECK, "括号嵌套太深"},
    {PCRE2_ERROR_CODE_POINT_TOO_BIG, "“\\x{}”或“\\o{}”中的字符编码太大"},
    {PCRE2_ERROR_LOOKBEHIND_TOO_COMPLICATED, "后行断言太复杂"},
    {PCRE2_ERROR_LOOKBEHIND_INVALID_BACKSLASH_C, "后行断言中不能使用“\\C”"},
    {PCRE2_ERROR_UNSUPPORTED_ESCAPE_SEQUENCE, "不支持“\\F”“\\L”“\\l”“\\N{name}”“\\U”和“\\u”"},
    {PCRE2_ERROR_CALLOUT_NUMBER_TOO_BIG, "“(?C”后面的数字大于 255"},
    {PCRE2_ERROR_MISSING_CALLOUT_CLOSING, "“(?C”缺少右括号“)”"},
    {PCRE2_ERROR_ESCAPE_INVALID_IN_VERB, "(*VERB) 名称中的转义序列无效"},
    {PCRE2_ERROR_UNRECOGNIZED_AFTER_QUERY_P, "“(?P”后面是无法识别的字符"},
    {PCRE2_ERROR_MISSING_NAME_TERMINATOR, "分组名称的写法有误（缺少结束符号？）"},
    {PCRE2_ERROR_DUPLICATE_SUBPATTERN_NAME, "两个命名分组的名称相同"},
    {PCRE2_ERROR_INVALID_SUBPATTERN_NAME, "分组名称不能以数字开头"},
    {PCRE2_ERROR_MALFORMED_UNICODE_PROPERTY, "“\\P”或“\\p”的写法有误"},
    {PCRE2_ERROR_UNKNOWN_UNICODE_PROPERTY, "“\\P”或“\\p”后面是未知的字符属性"},
    {PCRE2_ERROR_SUBPATTERN_NAME_TOO_LONG, "分组名称太长（最多 32 个字符）"},
    {PCRE2_ERROR_TOO_MANY_NAMED_SUBPATTERNS, "命名分组太多（最多 10000 个）"},
    {PCRE2_ERROR_CLASS_INVALID_RANGE, "字符类中的范围无效"},
    {PCRE2_ERROR_OCTAL_BYTE_TOO_BIG, "八进制值大于 \\377"},
    {PCRE2_ERROR_DEFINE_TOO_MANY_BRANCHES, "DEFINE 分组中有多个分支"},
    {PCRE2_ERROR_BACKSLASH_O_MISSING_BRACE, "“\\o”后面缺少左花括号“{”"},
    {PCRE2_ERROR_BACKSLASH_G_SYNTAX, "“\\g”后面应是用括号或引号括起的名称或编号，或一个数字"},
    {PCRE2_ERROR_PARENS_QUERY_R_MISSING_CLOSING, "“(?R”后面必须是右括号“)”"},
    {PCRE2_ERROR_VERB_UNKNOWN, "(*VERB) 无法识别或写法有误"},
    {PCRE2_ERROR_SUBPATTERN_NUMBER_TOO_BIG, "分组编号太大"},
    {PCRE2_ERROR_SUBPATTERN_NAME_EXPECTED, "此处应是分组名称"},
    {PCRE2_ERROR_INVALID_OCTAL, "“\\o{}”中有非八进制字符（缺少右花括号？）"},
    {PCRE2_ERROR_SUBPATTERN_NAMES_MISMATCH, "同一编号的分组不能有不同的名称"},
    {PCRE2_ERROR_MARK_MISSING_ARGUMENT, "(*MARK) 必须带参数"},
    {PCRE2_ERROR_INVALID_HEXADECIMAL, "“\\x{}”中有非十六进制字符（缺少右花括号？）"},
    {PCRE2_ERROR_BACKSLASH_C_SYNTAX, "“\\c”后面必须是可打印的 ASCII 字符"},
    {PCRE2_ERROR_BACKSLASH_K_SYNTAX, "“\\k”后面应是用括号或引号括起的名称"},
    {PCRE2_ERROR_BACKSLASH_N_IN_CLASS, "字符类中不能使用“\\N”"},
    {PCRE2_ERROR_CALLOUT_STRING_TOO_LONG, "(?C) 的字符串参数太长"},
    {PCRE2_ERROR_UNICODE_DISALLOWED_CODE_POINT, "不允许的 Unicode 字符编码（D800 到 DFFF）"},
    {PCRE2_ERROR_VERB_NAME_TOO_LONG, "(*MARK)、(*PRUNE)、(*SKIP) 或 (*THEN) 中的名称太长"},
    {PCRE2_ERROR_BACKSLASH_U_CODE_POINT_TOO_BIG, "“\\u”后面的字符编码太大"},
    {PCRE2_ERROR_MISSING_OCTAL_OR_HEX_DIGITS, "“\\x{}”“\\o{}”或“\\N{U+}”中缺少数字"},
    {PCRE2_ERROR_VERSION_CONDITION_SYNTAX, "“(?(VERSION”条件的写法有误或数字太大"},
    {PCRE2_ERROR_CALLOUT_NO_STRING_DELIMITER, "(?C) 的字符串参数缺少结束分隔符"},
    {PCRE2_ERROR_CALLOUT_BAD_STRING_DELIMITER, "“(?C”后面是无法识别的字符串分隔符"},
    {PCRE2_ERROR_QUERY_BARJX_NEST_TOO_DEEP, "“(?|”“(?J:”或“(?x:”括号嵌套太深"},
    {PCRE2_ERROR_PATTERN_TOO_COMPLICATED, "正则表达式太复杂"},
    {PCRE2_ERROR_LOOKBEHIND_TOO_LONG, "后行断言太长"},
    {PCRE2_ERROR_SUPPORTED_ONLY_IN_UNICODE, "“\\N{U+dddd}”只能在 Unicode 模式下使用"},
    {PCRE2_ERROR_INVALID_HYPHEN_IN_OPTIONS, "选项设置中的“-”位置不对"},
    {PCRE2_ERROR_ALPHA_ASSERTION_UNKNOWN, "无法识别的 (*alpha_assertion)"},
    {PCRE2_ERROR_TOO_MANY_CAPTURES, "捕获分组太多（最多 65535 个）"},
    {PCRE2_ERROR_CONDITION_ATOMIC_ASSERTION_EXPECTED, "“(?(”后面应是原子断言"},
    {PCRE2_ERROR_BACKSLASH_K_IN_LOOKAROUND, "前后断言中不能使用“\\K”"},
    // A replacement that does not fit the expression.
    {PCRE2_ERROR_BADREPLACEMENT, "替换文字的写法有误"},
    {PCRE2_ERROR_NOSUBSTRING, "引用了不存在的分组"},
    {PCRE2_ERROR_NOUNIQUESUBSTRING, "引用的分组名称不唯一"},
    {PCRE2_ERROR_UNSET, "引用的分组没有匹配任何内容"},
    {PCRE2_ERROR_BADREPESCAPE, "替换文字中的转义序列有误"},
    {PCRE2_ERROR_REPMISSINGBRACE, "替换文字中缺少右花括号“}”"},
    {PCRE2_ERROR_BADSUBSTITUTION, "替换文字中的引用写法有误"},
    {PCRE2_ERROR_TOOMANYREPLACE, "替换次数太多"},
    // A match past the matcher's limits.
    {PCRE2_ERROR_MATCHLIMIT, "匹配次数上限"},
    {PCRE2_ERROR_DEPTHLIMIT, "匹配深度上限"},
    {PCRE2_ERROR_HEAPLIMIT, "匹配内存上限"},
    {PCRE2_ERROR_JIT_STACKLIMIT, "JIT 栈空间上限"},
    {PCRE2_ERROR_NOMEMORY, kOutOfMemoryText},
};

} // namespace

// The empty result marks a code that only a fault of the program could bring. It is not an empty
// message to show the user.
std::string_view PatternErrorCodeText(int code)
{
    // A null pointer here means the code is not in kTexts.
    const char* text = FindCodeText(kTexts, code);
    // Building a string_view from a null const char* is undefined behaviour, so the null case is
    // turned into a default-constructed empty view instead.
    return text ? std::string_view(text) : std::string_view();
}
