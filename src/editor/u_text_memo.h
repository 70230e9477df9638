#pragma once

#include <QPlainTextEdit>

#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

// The UTF-16 code units of a text, as the exact text (tuvik_exact_text.h)
// works on them.
inline std::u16string_view UnitsOf(const QString& text)
{
    return {reinterpret_cast<const char16_t*>(text.constData()), static_cast<std::size_t>(text.size())};
}

// The editor's text control. It holds an exact text (tuvik_exact_text.h:
// lines separated by LF, with escapes for what QTextDocument cannot hold)
// and shows a line longer than kLongLinePiece code units as several blocks.
// Laying out a block costs time in its length on every key press and every
// caret blink, so a 2 MB line in one block freezes the window.
//
// Each block after the first of a cut line is marked as continuing the block
// before it: there is no line break between them. The mark is a property of
// the block format, not QTextBlock::userState: undo and redo restore formats
// but not user states, and when two blocks merge the result keeps the format
// of the first, whose mark (the break before it) is still right.
class TTextMemo : public QPlainTextEdit
{
    Q_OBJECT

public:
    // Lines longer than this many UTF-16 code units are cut into blocks of
    // this length (one more where a cut would split a surrogate pair). The
    // layout shapes every visible block whole on each repaint: pieces of
    // 1024 keep a full repaint near 20 ms and a key near 4 ms on this
    // project's machines, where 4096 took about 70 ms and 13 ms.
    static constexpr int kLongLinePiece = 1024;

    explicit TTextMemo(QWidget* parent = nullptr);

    // Replaces the whole text and clears the undo history.
    void SetExactText(const QString& text);
    // Builds, in a new document without a layout, what SetExactText would
    // show, on whatever thread owns the document: a big file's text goes
    // into a document away from the main thread. Stops early when `stop` is
    // requested. Returns whether a line was cut.
    static bool FillDocument(QTextDocument* document, const QString& text, const std::stop_token& stop = {});
    // Shows a document that FillDocument filled, on this control's thread,
    // in place of the text; the control takes it over.
    void AdoptDocument(QTextDocument* document, bool hasCuts);
    // Replaces the whole text as one step that undo takes back.
    void ReplaceExactText(const QString& text);
    // The text, or the part of it between two positions of the document.
    QString ExactText() const;
    QString ExactText(int from, int to) const;

    // A position in the document and the same place in the text, which has
    // no break where a line was cut. A text position at a cut maps to the
    // start of the block after it.
    int ToTextPosition(int position) const;
    int ToDocumentPosition(int textPosition) const;
    // The line (from 1) and column (from 0) of a position of the document,
    // counted in the text.
    std::pair<int, int> LineAndColumn(int position) const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    QMimeData* createMimeDataFromSelection() const override;
    bool canInsertFromMimeData(const QMimeData* source) const override;
    void insertFromMimeData(const QMimeData* source) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool ContinuesPrevious(const QTextBlock& block) const;
    // Inserts text at the cursor, cutting its long lines; the caller holds
    // an edit block.
    void InsertExactText(QTextCursor& cursor, const QString& text);
    // The same for any document; `inherited` is the mark of the block the
    // text goes into. Returns whether a line was cut.
    static bool InsertCutText(QTextCursor& cursor, QStringView text, bool inherited);
    // What the control needs of each document it shows.
    static void PrepareDocument(QTextDocument* document);
    void WatchDocument();
    void InsertForeignText(QString text);
    // Puts escaped text in place of the selection, as one undo step.
    void ReplaceSelection(const QString& text);
    // The raw text of the blocks from `firstBlock` on (U+2029 at each block
    // boundary, and only there: the document holds U+2029 itself as an
    // escape), with LF for each line break and nothing for each cut.
    QString WithoutCuts(QString text, int firstBlock) const;
    // Deletes the character before or after a cut, where the plain key would
    // delete only the cut.
    void DeleteAcrossCut(bool backward);
    // Merges each empty block between `first` and `last` (block numbers) into
    // the neighbour it continues or that continues it: it would show as an
    // empty line that the text does not have.
    void RemoveEmptyPieces(QTextCursor& cursor, int first, int last);
    // Block numbers of the blocks that continue the one before, ascending.
    const std::vector<int>& Continuations() const;
    // The width kept after a block for the mark of a cut.
    qreal MarkRoom() const;

    // Whether any block may continue another: false while no line was ever
    // cut, which keeps the plain case free of walks over all blocks.
    bool m_mayHaveCuts = false;
    mutable std::vector<int> m_continuations;
    mutable bool m_continuationsValid = false;
    mutable int m_continuationsBlockCount = 0;
};
