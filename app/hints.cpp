#include "hints.h"

#include "zephyn/buildconfig.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRandomGenerator64>
#include <QStringList>
#include <algorithm>
#include <optional>

using namespace Qt::StringLiterals;

namespace vanor::app {

namespace {

QString jsonString(const QJsonObject& obj, QLatin1StringView key)
{
    const QJsonValue value = obj.value(key);
    return value.isString() ? value.toString() : QString();
}

// "text" when it is a string at all (an empty one still wins), otherwise "hint".
QString textOrHint(const QJsonObject& entry)
{
    const QJsonValue text = entry.value("text"_L1);
    return text.isString() ? text.toString() : jsonString(entry, "hint"_L1);
}

// The body of an object entry: "richText" unless empty, then "text" or "hint".
QString entryText(const QJsonObject& entry)
{
    const QString rich = jsonString(entry, "richText"_L1);
    return rich.isEmpty() ? textOrHint(entry) : rich;
}

Hint hintFromEntry(const QJsonValue& entry)
{
    if (entry.isString())
        return { QString(), entry.toString() };
    if (!entry.isObject())
        return {};
    const QJsonObject obj = entry.toObject();
    return { jsonString(obj, "title"_L1), entryText(obj) };
}

// The entry list of either document shape; invalid JSON and other shapes have none.
QJsonArray hintEntries(const QByteArray& body)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (doc.isArray())
        return doc.array();
    if (doc.isObject())
        return doc.object().value("hints"_L1).toArray();
    return {};
}

// The plain text of an entry: a string as it is (even empty), an object's non-empty
// "text" or "hint" string; nothing else.
std::optional<QString> plainEntryText(const QJsonValue& entry)
{
    if (entry.isString())
        return entry.toString();
    if (!entry.isObject())
        return std::nullopt;
    QString plain = textOrHint(entry.toObject());
    if (plain.isEmpty())
        return std::nullopt;
    return plain;
}

} // namespace

QVector<Hint> parseHints(const QByteArray& body)
{
    QVector<Hint> hints;
    const QJsonArray entries = hintEntries(body);
    for (const QJsonValue& entry : entries) {
        Hint hint = hintFromEntry(entry);
        if (!hint.richText.isEmpty())
            hints.append(std::move(hint));
    }
    return hints;
}

bool hasRichHints(const QVector<Hint>& hints)
{
    return std::any_of(hints.cbegin(), hints.cend(), [](const Hint& hint) {
        return hint.richText.contains("<img"_L1, Qt::CaseInsensitive)
            || hint.richText.contains("<table"_L1, Qt::CaseInsensitive);
    });
}

Hint randomHint(const QVector<Hint>& hints)
{
    if (hints.isEmpty())
        return {};
    const auto index = QRandomGenerator64::global()->bounded(qint64(hints.size()));
    return hints.at(index);
}

QString hintHtml(const Hint& hint, const QString& cdnBase)
{
    QString base = cdnBase;
    while (base.endsWith(u'/'))
        base.chop(1);

    const QString host = QStringLiteral(ZEPHYN_STATIC_ORIGIN_HOST);
    QString html = hint.richText;
    html.replace("\"/images/"_L1, u'"' + base + "/images/"_L1);
    html.replace("https://"_L1 + host, base);
    html.replace("http://"_L1 + host, base);
    return html;
}

QStringList hintTexts(const QByteArray& body)
{
    QStringList texts;
    const QJsonArray entries = hintEntries(body);
    for (const QJsonValue& entry : entries) {
        if (std::optional<QString> text = plainEntryText(entry))
            texts.append(std::move(*text));
    }
    return texts;
}

QVector<Hint> loadBundledHints()
{
    QFile file(QStringLiteral(":/hints.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return parseHints(file.readAll());
}

} // namespace vanor::app
