/*
 * Turns error codes into texts for the user. A code listed in `kTexts` gets the program's own
 * text; any other code falls back to the C library's message, with the number added.
 */
#include "tuvik_error_text.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr TCodeText kTexts[] = {
    {EACCES, "权限不足"},
    {EPERM, "操作不被允许"},
    {ENOENT, "文件或文件夹不存在"},
    {ENOSPC, "磁盘空间不足"},
    {EROFS, "文件系统是只读的"},
    {EDQUOT, "超出磁盘配额"},
    {EIO, "读写设备时出错（输入/输出错误）"},
    {EISDIR, "这是一个文件夹"},
    {ENOTDIR, "路径中有一部分不是文件夹"},
    {ENAMETOOLONG, "文件名或路径太长"},
    {ELOOP, "符号链接层数太多（可能循环链接）"},
    {EMFILE, "本程序打开的文件太多"},
    {ENFILE, "系统打开的文件太多"},
    {ENOMEM, kOutOfMemoryText},
    {ETXTBSY, "文件正在作为程序运行，不能写入"},
    {EXDEV, "不能跨文件系统链接或移动"},
    {EBUSY, "文件或设备正忙"},
    {ESTALE, "网络文件系统上的文件已失效"},
    {EFBIG, "文件太大"},
    {EEXIST, "文件已存在"},
    {EOPNOTSUPP, "文件系统不支持此操作"},
};

} // namespace

// A linear scan of the table, in which the first entry with the code wins. The result is null when
// the table has no entry for it.
const char* FindCodeText(std::span<const TCodeText> table, int code)
{
    for (const TCodeText& entry : table) {
        if (entry.code == code)
            return entry.text;
    }
    return nullptr;
}

std::string SystemErrorText(int errorCode)
{
    if (const char* text = FindCodeText(kTexts, errorCode))
        return text;
    char buffer[256];
    // The GNU strerror_r: thread-safe, and it may return a static text
    // instead of filling the buffer.
    const char* text = ::strerror_r(errorCode, buffer, sizeof buffer);
    // The library's text is followed by the code in parentheses, so even an unlisted error shows
    // its number.
    return std::string(text) + "（错误码 " + std::to_string(errorCode) + "）";
}
