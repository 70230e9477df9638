#pragma once

#include <QRegularExpression>
#include <QString>

// A text with code units written as {XXXX}: C++ literals cannot hold lone
// surrogates.
inline QString Units(const QString& text)
{
    static const QRegularExpression unit(QStringLiteral("\\{([0-9A-F]{4})\\}"));
    QString result;
    qsizetype done = 0;
    for (auto it = unit.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        result += text.mid(done, match.capturedStart() - done);
        result += QChar(char16_t(match.captured(1).toUShort(nullptr, 16)));
        done = match.capturedEnd();
    }
    return result + text.mid(done);
}
