#pragma once

#include "common/tuvik_latest_thread.h"
#include "encoding/tuvik_text_encoding.h"

#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <string>

class QTextDocument;

// A file's text as the editor shows it.
struct TEditorText
{
    QString text; // its lines one below the other, without a final break
    TEncodingKind kind = ekNone;
    bool readWithLoss = false; // it had bytes that its encoding could not decode
    bool oneEmptyLine = false; // it held one empty line: shown as nothing, saved as a break
};

// Reads a file once and decodes it in the kind detected on those bytes.
// Throws TFileError.
TEditorText ReadEditorText(const std::string& path);

// A file read into a document for the editor.
struct TLoadedText
{
    std::string path;
    TEditorText text; // its text has moved into the document
    std::unique_ptr<QTextDocument> document;
    bool hasCuts = false;
    std::exception_ptr error; // why it could not be read; no document then
};

// Reads files for the editor on a thread of its own, each into a document
// (TTextMemo::FillDocument) that belongs to the main thread once handed
// over: a big file takes seconds to decode and to lay into a document, and
// the windows go on meanwhile. A new request drops the one under way.
class TThreadTextLoad : public TLatestRequestThread<std::string, TLoadedText>
{
public:
    // Made on the main thread, which the documents go to.
    explicit TThreadTextLoad(std::function<void(TLoadedText& loaded)> done);
};
