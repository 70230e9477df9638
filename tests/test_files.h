#pragma once

// File helpers shared by the tests.

#include <QFile>
#include <QtTest>

#include <string>

// Writes `bytes` to a file, replacing it; a failure fails the calling test.
inline void Write(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

inline void Write(const std::string& path, const QByteArray& bytes)
{
    Write(QString::fromStdString(path), bytes);
}

// The whole file, or "<missing>" when it cannot be read.
inline QByteArray Read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

inline QByteArray Read(const std::string& path)
{
    return Read(QString::fromStdString(path));
}
