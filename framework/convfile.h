#pragma once

// A saved conversation is one self-contained HTML file in UTF-8: the text as the rich-text
// document writes it, every picture embedded in its <img> as a data: PNG, so that a browser or
// an office suite opens it as it is.

#include <QString>

#include <functional>

class QImage;
class QTextDocument;

/// Largest file that LoadConversation accepts, in bytes: larger ones are refused before
/// they are read. The window is busy while a file is parsed and laid out, answering nothing,
/// quit signals included; at this size a conversation the program saved (some 130,000 lines;
/// a full scrollback of 100,000 lines takes about 19 MiB), a file of short lines, one line of
/// words or one unbroken run each show within a few seconds (bench/convload).
inline constexpr qint64 kMaxConversationFileSize = qint64(24) * 1024 * 1024;
/// Most characters of one paragraph that LoadConversation makes: a paragraph is laid out
/// whole, in time and memory that grow with its length, so a longer line goes on in a
/// paragraph of its own after each kConversationParagraphChars characters, as the lines that
/// arrive in a window do. Shorter lines stay as they are.
inline constexpr qsizetype kConversationParagraphChars = qsizetype(1) << 18;
/// Deepest nesting of HTML elements that LoadConversation accepts. The rich-text importer
/// spends time on every element in proportion to its depth, so a file of thousands of nested
/// lists or bold tags would take minutes; the conversations the program writes nest four deep,
/// web pages rarely more than a few dozen.
inline constexpr int kMaxConversationNesting = 256;
/// Deepest nesting of tables that LoadConversation accepts: laying out a table inside a table
/// costs about twice as much as the inner one alone.
inline constexpr int kMaxConversationTableNesting = 6;
/// Most items of one list, and most pictures in one paragraph, that LoadConversation accepts:
/// the importer spends time on each in proportion to those before it.
inline constexpr int kMaxConversationListItems = 500;
inline constexpr int kMaxConversationParagraphPictures = 250;

/// User-interface thread. Writes doc to path atomically: either the whole new file is there or
/// the old one is untouched. False with a user-readable reason in *error on failure (disk full,
/// no permission, missing folder, ...).
bool SaveConversation(const QTextDocument &doc, const QString &path, QString *error);

/// User-interface thread. Reads a conversation, or any HTML or plain-text file, into doc,
/// replacing its content. Each embedded picture is handed to addImage, which returns the
/// resource name under which the caller keeps it (empty drops the picture); the picture is then
/// added to doc as that resource. Nothing else is loaded: other image sources, style sheets and
/// background images are dropped, never read from disk or the network, and links become plain
/// text. A paragraph longer than kConversationParagraphChars is cut into paragraphs of at most
/// that many characters, never inside a character (nor before its marks). False with a reason
/// in *error when the file cannot be read, is not a conversation or nests its elements deeper
/// than kMaxConversationNesting (tables deeper than kMaxConversationTableNesting), or holds a
/// list or a paragraph longer than the limits above; doc is unchanged then.
bool LoadConversation(const QString &path,
                      QTextDocument &doc,
                      const std::function<QString(const QImage &)> &addImage,
                      QString *error);
