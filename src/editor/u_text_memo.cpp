#include "u_text_memo.h"

#include "encoding/tuvik_exact_text.h"

#include <QAbstractTextDocumentLayout>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QtMath>

#include <algorithm>

namespace {

constexpr int kContinuesProperty = QTextFormat::UserProperty + 1;

// Copies carry the exact text besides the plain one, so that a paste within
// the program keeps escaped bytes.
const QString kExactTextMime = QStringLiteral("application/x-zerafin-exact-text");

char16_t* Units(QString& text)
{
    return reinterpret_cast<char16_t*>(text.data());
}

bool IsPlainKey(const QKeyEvent* event, int key)
{
    return event->key() == key && !(event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier));
}

} // namespace

TTextMemo::TTextMemo(QWidget* parent)
    : QPlainTextEdit(parent)
{
    PrepareDocument(document());
    WatchDocument();
    connect(horizontalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int maximum) {
        if (!m_mayHaveCuts || lineWrapMode() != NoWrap)
            return;
        const int wanted = qCeil(document()->documentLayout()->documentSize().width() + MarkRoom())
            - viewport()->width();
        if (wanted > maximum)
            horizontalScrollBar()->setMaximum(wanted);
    });
}

void TTextMemo::PrepareDocument(QTextDocument* document)
{
    // Room after the end of every block, where a cut shows its mark: the
    // widest blocks are the pieces of a cut line. Wrapped lines leave it by
    // this option; unwrapped ones can scroll that much further.
    QTextOption option = document->defaultTextOption();
    option.setFlags(option.flags() | QTextOption::AddSpaceForLineAndParagraphSeparators);
    document->setDefaultTextOption(option);
}

void TTextMemo::WatchDocument()
{
    connect(document(), &QTextDocument::contentsChange, this, [this](int from, int removed, int added) {
        if (!m_continuationsValid)
            return;
        // Typing and deleting within one block keep the cuts; anything else
        // (new or merged blocks, format changes, replaced text) may move them.
        if ((removed > 0 && added > 0) || document()->blockCount() != m_continuationsBlockCount
            || document()->findBlock(from) != document()->findBlock(from + added))
            m_continuationsValid = false;
    });
}

qreal TTextMemo::MarkRoom() const
{
    return fontMetrics().horizontalAdvance(QChar(0x21B5));
}

bool TTextMemo::ContinuesPrevious(const QTextBlock& block) const
{
    return m_mayHaveCuts && block.blockFormat().boolProperty(kContinuesProperty);
}

const std::vector<int>& TTextMemo::Continuations() const
{
    if (!m_mayHaveCuts) {
        m_continuations.clear();
    } else if (!m_continuationsValid || document()->blockCount() != m_continuationsBlockCount) {
        m_continuations.clear();
        for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
            if (ContinuesPrevious(block))
                m_continuations.push_back(block.blockNumber());
        }
        m_continuationsValid = true;
        m_continuationsBlockCount = document()->blockCount();
    }
    return m_continuations;
}

void TTextMemo::InsertExactText(QTextCursor& cursor, const QString& text)
{
    if (InsertCutText(cursor, text, ContinuesPrevious(cursor.block())))
        m_mayHaveCuts = true;
    m_continuationsValid = false;
}

bool TTextMemo::InsertCutText(QTextCursor& cursor, QStringView text, bool inherited)
{
    // For each line break of the text as shown, whether it is a cut; the
    // text as shown is made only when a line is cut.
    std::vector<bool> cuts;
    QString shown;
    int column = cursor.positionInBlock();
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar unit = text[i];
        if (unit == QLatin1Char('\n')) {
            cuts.push_back(false);
            column = 0;
        } else if (column >= kLongLinePiece && !(i > 0 && unit.isLowSurrogate() && text[i - 1].isHighSurrogate())) {
            if (shown.isNull()) {
                shown.reserve(text.size() + text.size() / kLongLinePiece + 1);
                shown.append(text.left(i));
            }
            shown += QLatin1Char('\n');
            cuts.push_back(true);
            column = 1;
        } else {
            ++column;
        }
        if (!shown.isNull())
            shown += unit;
    }
    const int first = cursor.blockNumber();
    // Every new block takes the format of the block the text goes into;
    // only those whose mark differs from it are set.
    cursor.insertText(shown.isNull() ? text.toString() : shown);
    QTextBlock block = cursor.document()->findBlockByNumber(first);
    for (const bool cut : cuts) {
        block = block.next();
        if (cut != inherited) {
            QTextBlockFormat format = block.blockFormat();
            if (cut)
                format.setProperty(kContinuesProperty, true);
            else
                format.clearProperty(kContinuesProperty);
            QTextCursor(block).setBlockFormat(format);
        }
    }
    return !shown.isNull();
}

void TTextMemo::SetExactText(const QString& text)
{
    m_mayHaveCuts = false;
    m_continuationsValid = false;
    QTextDocument* doc = document();
    doc->setUndoRedoEnabled(false);
    clear();
    QTextCursor cursor(doc);
    cursor.beginEditBlock();
    InsertExactText(cursor, text);
    cursor.endEditBlock();
    doc->setUndoRedoEnabled(true);
    doc->setModified(false);
}

bool TTextMemo::FillDocument(QTextDocument* document, const QString& text, const std::stop_token& stop)
{
    PrepareDocument(document);
    document->setUndoRedoEnabled(false);
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    // In pieces that end after a line break where there is one, and never
    // between the two halves of a pair, so that a stop is seen soon.
    constexpr qsizetype kPiece = qsizetype{1} << 20;
    bool cut = false;
    for (qsizetype at = 0; at < text.size() && !stop.stop_requested();) {
        qsizetype end = std::min(text.size(), at + kPiece);
        if (end < text.size()) {
            const qsizetype lineEnd = QStringView(text).mid(at, end - at).lastIndexOf(QLatin1Char('\n'));
            if (lineEnd >= 0)
                end = at + lineEnd + 1;
            else if (text[end].isLowSurrogate())
                ++end;
        }
        const bool inherited = cursor.block().blockFormat().boolProperty(kContinuesProperty);
        cut = InsertCutText(cursor, QStringView(text).mid(at, end - at), inherited) || cut;
        at = end;
    }
    cursor.endEditBlock();
    // Each block's layout object is made here: the control makes those it
    // lacks when it first lays out the document, on its own thread, which
    // takes seconds for a file of a million lines.
    for (QTextBlock block = document->begin(); block.isValid() && !stop.stop_requested(); block = block.next())
        block.layout();
    document->setUndoRedoEnabled(true);
    document->setModified(false);
    return cut;
}

void TTextMemo::AdoptDocument(QTextDocument* document, bool hasCuts)
{
    // The control deletes the document it shows when that is its own child;
    // the old one goes now, the new one with the next.
    document->setParent(this->document()->parent());
    // Laid out only here: a layout works with fonts, which belong to this
    // thread.
    document->setDocumentLayout(new QPlainTextDocumentLayout(document));
    document->setDefaultFont(font());
    setDocument(document);
    m_mayHaveCuts = hasCuts;
    m_continuationsValid = false;
    WatchDocument();
}

void TTextMemo::ReplaceExactText(const QString& text)
{
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    cursor.select(QTextCursor::Document);
    cursor.removeSelectedText();
    InsertExactText(cursor, text);
    cursor.endEditBlock();
}

QString TTextMemo::ExactText() const
{
    return WithoutCuts(document()->toRawText(), 0);
}

QString TTextMemo::ExactText(int from, int to) const
{
    QTextCursor cursor(document());
    cursor.setPosition(std::clamp(from, 0, document()->characterCount() - 1));
    cursor.setPosition(std::clamp(to, 0, document()->characterCount() - 1), QTextCursor::KeepAnchor);
    return WithoutCuts(cursor.selectedText(), document()->findBlock(cursor.selectionStart()).blockNumber());
}

QString TTextMemo::WithoutCuts(QString text, int firstBlock) const
{
    const std::vector<int>& continuations = Continuations();
    int blockAfter = firstBlock + 1;
    auto nextCut = std::lower_bound(continuations.begin(), continuations.end(), blockAfter);
    QChar* units = text.data();
    qsizetype kept = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (units[i] != QChar::ParagraphSeparator) {
            units[kept++] = units[i];
            continue;
        }
        if (nextCut != continuations.end() && *nextCut == blockAfter)
            ++nextCut; // a cut: no break in the text
        else
            units[kept++] = QLatin1Char('\n');
        ++blockAfter;
    }
    text.truncate(kept);
    return text;
}

int TTextMemo::ToTextPosition(int position) const
{
    const std::vector<int>& continuations = Continuations();
    const int block = document()->findBlock(position).blockNumber();
    return position
        - static_cast<int>(std::upper_bound(continuations.begin(), continuations.end(), block) - continuations.begin());
}

int TTextMemo::ToDocumentPosition(int textPosition) const
{
    // The k-th continuing block (from 0) starts at text position
    // position() - (k + 1); these starts never decrease.
    const std::vector<int>& continuations = Continuations();
    const QTextDocument* doc = document();
    const auto startOf = [&](std::size_t k) {
        return doc->findBlockByNumber(continuations[k]).position() - static_cast<int>(k + 1);
    };
    std::size_t low = 0;
    std::size_t high = continuations.size(); // the number of starts <= textPosition
    while (low < high) {
        const std::size_t middle = (low + high) / 2;
        if (startOf(middle) <= textPosition)
            low = middle + 1;
        else
            high = middle;
    }
    return textPosition + static_cast<int>(low);
}

std::pair<int, int> TTextMemo::LineAndColumn(int position) const
{
    const QTextBlock block = document()->findBlock(position);
    int column = position - block.position();
    for (QTextBlock piece = block; ContinuesPrevious(piece);) {
        piece = piece.previous();
        column += piece.length() - 1;
    }
    const std::vector<int>& continuations = Continuations();
    const auto before = std::upper_bound(continuations.begin(), continuations.end(), block.blockNumber());
    return {block.blockNumber() + 1 - static_cast<int>(before - continuations.begin()), column};
}

void TTextMemo::RemoveEmptyPieces(QTextCursor& cursor, int first, int last)
{
    QTextBlock block = document()->findBlockByNumber(std::max(first, 0));
    while (block.isValid() && block.blockNumber() <= last) {
        if (block.length() == 1) {
            const QTextBlock next = block.next();
            if (ContinuesPrevious(block)) {
                // Deleting the break before it keeps the previous block's mark.
                cursor.setPosition(block.position());
                cursor.deletePreviousChar();
            } else if (next.isValid() && ContinuesPrevious(next)) {
                // Deleting the break after it keeps this block's (absent) mark.
                cursor.setPosition(block.position());
                cursor.deleteChar();
            } else {
                block = next;
                continue;
            }
            --last;
            block = document()->findBlock(cursor.position());
            continue;
        }
        block = block.next();
    }
    m_continuationsValid = false;
}

void TTextMemo::DeleteAcrossCut(bool backward)
{
    const QTextBlock at = textCursor().block();
    QTextCursor edit(document());
    edit.beginEditBlock();
    if (backward) {
        // The character before the cut is the last of the nearest non-empty
        // block before; past an empty first block it is the line break.
        QTextBlock previous = at.previous();
        while (previous.length() == 1 && ContinuesPrevious(previous))
            previous = previous.previous();
        edit.setPosition(previous.position() + previous.length() - 1);
        edit.deletePreviousChar();
    } else {
        QTextBlock next = at.next();
        while (next.length() == 1 && next.next().isValid() && ContinuesPrevious(next.next()))
            next = next.next();
        // The first character of `next`, or the line break after it when it is empty.
        edit.setPosition(next.position());
        edit.deleteChar();
    }
    const int block = document()->findBlock(edit.position()).blockNumber();
    RemoveEmptyPieces(edit, block - 1, textCursor().blockNumber() + 1);
    edit.endEditBlock();
    ensureCursorVisible();
}

void TTextMemo::InsertForeignText(QString text)
{
    tuvik_exact_text::EscapeForeignText(Units(text), static_cast<std::size_t>(text.size()));
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    ReplaceSelection(text);
}

void TTextMemo::ReplaceSelection(const QString& text)
{
    QTextCursor cursor = textCursor();
    cursor.beginEditBlock();
    cursor.removeSelectedText();
    InsertExactText(cursor, text);
    cursor.endEditBlock();
    setTextCursor(cursor);
    ensureCursorVisible();
}

void TTextMemo::keyPressEvent(QKeyEvent* event)
{
    if (isReadOnly())
        return QPlainTextEdit::keyPressEvent(event);
    QTextCursor cursor = textCursor();
    if (event == QKeySequence::InsertParagraphSeparator || event == QKeySequence::InsertLineSeparator) {
        // A line break, never continued; Shift+Enter too, which would put a
        // U+2028 into the file that looks like a line break but is none.
        // The caret follows the edit by itself: it stands where the break
        // goes in, and an empty piece merged away moves it with the text.
        cursor.beginEditBlock();
        cursor.removeSelectedText();
        QTextBlockFormat format = cursor.blockFormat();
        format.clearProperty(kContinuesProperty);
        cursor.insertBlock(format);
        RemoveEmptyPieces(cursor, cursor.blockNumber() - 1, cursor.blockNumber() + 1);
        cursor.endEditBlock();
        ensureCursorVisible();
        return;
    }
    if (!cursor.hasSelection()) {
        if (IsPlainKey(event, Qt::Key_Backspace) && cursor.atBlockStart() && ContinuesPrevious(cursor.block()))
            return DeleteAcrossCut(true);
        if (event == QKeySequence::Delete && cursor.atBlockEnd() && ContinuesPrevious(cursor.block().next()))
            return DeleteAcrossCut(false);
    }
    const QString typed = event->text();
    if (!typed.isEmpty() && typed.at(0).isPrint()) {
        QString escaped = typed;
        tuvik_exact_text::EscapeForeignText(Units(escaped), static_cast<std::size_t>(escaped.size()));
        if (escaped != typed)
            return InsertForeignText(typed);
    }

    const int before = cursor.position();
    QPlainTextEdit::keyPressEvent(event);
    // The two sides of a cut are one place in the text: an arrow key steps
    // over the cut and the character next to it at once.
    const bool right = IsPlainKey(event, Qt::Key_Right);
    if (right || IsPlainKey(event, Qt::Key_Left)) {
        QTextCursor moved = textCursor();
        const bool overCut = right
            ? moved.position() == before + 1 && moved.atBlockStart() && ContinuesPrevious(moved.block())
            : moved.position() == before - 1 && moved.atBlockEnd() && ContinuesPrevious(moved.block().next());
        if (overCut) {
            moved.movePosition(right ? QTextCursor::NextCharacter : QTextCursor::PreviousCharacter,
                               event->modifiers() & Qt::ShiftModifier ? QTextCursor::KeepAnchor
                                                                      : QTextCursor::MoveAnchor);
            setTextCursor(moved);
        }
    }
}

QMimeData* TTextMemo::createMimeDataFromSelection() const
{
    const QTextCursor cursor = textCursor();
    QString text = ExactText(cursor.selectionStart(), cursor.selectionEnd());
    auto* mime = new QMimeData;
    mime->setData(kExactTextMime,
                  QByteArray(reinterpret_cast<const char*>(text.constData()), text.size() * qsizetype(sizeof(QChar))));
    tuvik_exact_text::UnescapeForeignText(Units(text), static_cast<std::size_t>(text.size()));
    mime->setText(text);
    return mime;
}

bool TTextMemo::canInsertFromMimeData(const QMimeData* source) const
{
    return source->hasText() || source->hasFormat(kExactTextMime);
}

void TTextMemo::insertFromMimeData(const QMimeData* source)
{
    if (source->hasFormat(kExactTextMime)) {
        const QByteArray units = source->data(kExactTextMime);
        ReplaceSelection(
            QString(reinterpret_cast<const QChar*>(units.constData()), units.size() / qsizetype(sizeof(QChar))));
    } else if (source->hasText()) {
        InsertForeignText(source->text());
    }
}

void TTextMemo::paintEvent(QPaintEvent* event)
{
    QPlainTextEdit::paintEvent(event);
    if (!m_mayHaveCuts)
        return;
    // A cut shows as a mark after the last character before it.
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::PlaceholderText));
    const qreal room = MarkRoom();
    const QPointF offset = contentOffset();
    const int bottom = event->rect().bottom();
    for (QTextBlock block = firstVisibleBlock(); block.isValid(); block = block.next()) {
        const QRectF bounds = blockBoundingGeometry(block).translated(offset);
        if (bounds.top() > bottom)
            break;
        const QTextLayout* layout = block.layout();
        if (!block.isVisible() || !ContinuesPrevious(block.next()) || !layout || layout->lineCount() == 0)
            continue;
        const QTextLine line = layout->lineAt(layout->lineCount() - 1);
        painter.drawText(QRectF(bounds.left() + line.x() + line.naturalTextWidth(), bounds.top() + line.y(), room,
                                line.height()),
                         Qt::AlignCenter, QStringLiteral("\u21B4"));
    }
}
