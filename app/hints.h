#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

namespace vanor::app {

struct Hint
{
    QString title; // may be empty
    QString richText; // HTML fragment; never empty in a list from parseHints
};

// Reads a hint document: an array of entries, or an object whose "hints" is one.
QVector<Hint> parseHints(const QByteArray& body);
// The plain texts of a document's entries: string entries as they are, objects' "text" or
// "hint"; "title" and "richText" are not read.
QStringList hintTexts(const QByteArray& body);
// Whether any hint carries an image or a table (tags compared case-insensitively).
bool hasRichHints(const QVector<Hint>& hints);
// One hint drawn uniformly at random; an empty hint for an empty list.
Hint randomHint(const QVector<Hint>& hints);
// The hint's HTML with "/images/" sources and the maker's static origin rebased onto cdnBase.
QString hintHtml(const Hint& hint, const QString& cdnBase);
// The hint document compiled into the launcher (":/hints.json").
QVector<Hint> loadBundledHints();

} // namespace vanor::app
