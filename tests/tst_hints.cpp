/*
 * Checks the hint functions of vanor::app on literal input, and the hint document built into the
 * program. Feed bytes become title and text pairs in parseHints; hasRichHints judges such a list,
 * randomHint draws from it and hintHtml rewrites the addresses in the drawn hint, while hintTexts
 * reads the same document shapes by slightly different rules. The table-driven tests share no
 * state and need no order. The bundled tests check content as much as code: they read the
 * compiled-in hints.json and open the images it names in a folder fixed at build time.
 */
#include "app/hints.h"
#include "zephyn/buildconfig.h"

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QResource>
#include <QSet>
#include <QTest>

using namespace Qt::StringLiterals;
using vanor::app::Hint;

// Lets a list of hints be a column of a data table; it has to stand before the first addColumn or
// QFETCH of that type.
Q_DECLARE_METATYPE(QVector<Hint>)

namespace {

// Gives every hint the same tagless title, so that only the texts can decide a result.
QVector<Hint> hintsOf(std::initializer_list<QString> texts)
{
    QVector<Hint> hints;
    for (const QString& text : texts)
        hints.append({ u"t"_s, text });
    return hints;
}

// Keeps order and duplicates, so comparing the result checks the order of the hints as well.
QStringList richTexts(const QVector<Hint>& hints)
{
    QStringList texts;
    for (const Hint& hint : hints)
        texts.append(hint.richText);
    return texts;
}

// The host alone, taken from the build configuration; the rows that use it put the scheme in
// front.
const QString kStaticOrigin = QStringLiteral(ZEPHYN_STATIC_ORIGIN_HOST);

} // namespace

class tst_Hints : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void entryRules_data();
    void entryRules();
    void documentShapes_data();
    void documentShapes();
    void hasRichHints_data();
    void hasRichHints();
    void randomHintOfOneAndNone();
    void randomHintReachesEveryHint();
    void hintHtml_data();
    void hintHtml();
    void hintTexts_data();
    void hintTexts();
    void bundledDocumentIsCompressedResource();
    void bundledHints();
    void bundledEntriesHaveExactlyTitleAndRichText();
    void bundledImagesExistAt80x80();
};

// One entry inside an array document, and the hint it becomes (absent: skipped).
void tst_Hints::entryRules_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("richText");

    QTest::newRow("title and richText")
        << QByteArray(R"({"title":"Mounts","richText":"<p>Ride</p>"})") << true << u"Mounts"_s
        << u"<p>Ride</p>"_s;
    // The order of preference is richText, text, hint, and the first usable one is taken alone.
    QTest::newRow("richText wins over text and hint")
        << QByteArray(R"({"richText":"r","text":"t","hint":"h"})") << true << QString() << u"r"_s;
    QTest::newRow("empty richText falls back to text")
        << QByteArray(R"({"title":"T","richText":"","text":"Sell at dusk."})") << true << u"T"_s
        << u"Sell at dusk."_s;
    // A value of the wrong type counts as absent, so the search goes on; the same holds for a
    // number or null under "text" below.
    QTest::newRow("numeric richText falls back to text")
        << QByteArray(R"({"richText":7,"text":"Seven."})") << true << QString() << u"Seven."_s;
    QTest::newRow("missing text falls back to hint")
        << QByteArray(R"({"hint":"Use waystones."})") << true << QString() << u"Use waystones."_s;
    QTest::newRow("numeric text falls back to hint")
        << QByteArray(R"({"text":12,"hint":"Twelve."})") << true << QString() << u"Twelve."_s;
    QTest::newRow("null text falls back to hint")
        << QByteArray(R"({"text":null,"hint":"Null."})") << true << QString() << u"Null."_s;
    // An empty text is not a missing one: it ends the search and drops the entry, whereas an empty
    // richText only passes the choice on to text.
    QTest::newRow("empty text skips despite hint")
        << QByteArray(R"({"title":"T","text":"","hint":"Never shown."})") << false << QString()
        << QString();
    // A bad title costs the entry its title, not its text.
    QTest::newRow("non-string title is empty")
        << QByteArray(R"({"title":5,"text":"x"})") << true << QString() << u"x"_s;
    QTest::newRow("title alone skipped")
        << QByteArray(R"({"title":"Lonely"})") << false << QString() << QString();
    QTest::newRow("empty object skipped") << QByteArray("{}") << false << QString() << QString();
    // A bare string is the text itself, with its markup left as it is and no title.
    QTest::newRow("string entry") << QByteArray(R"("Press <b>M</b> for the map.")") << true
                                  << QString() << u"Press <b>M</b> for the map."_s;
    QTest::newRow("empty string skipped") << QByteArray(R"("")") << false << QString() << QString();
    QTest::newRow("number skipped") << QByteArray("42") << false << QString() << QString();
    QTest::newRow("boolean skipped") << QByteArray("true") << false << QString() << QString();
    QTest::newRow("null skipped") << QByteArray("null") << false << QString() << QString();
    // Arrays are not searched for entries, so the string inside is not found.
    QTest::newRow("array skipped")
        << QByteArray(R"(["nested"])") << false << QString() << QString();
    QTest::newRow("unicode kept") << QByteArray(R"({"title":"Rüstung","text":"Ærenhold – 5 ⚔"})")
                                  << true << u"Rüstung"_s << u"Ærenhold – 5 ⚔"_s;
}

void tst_Hints::entryRules()
{
    QFETCH(QByteArray, entry);
    QFETCH(bool, kept);
    QFETCH(QString, title);
    QFETCH(QString, richText);

    // Surrounded by good entries, so a skip must not disturb its neighbours.
    const QByteArray body = R"([{"title":"a","richText":"A"},)" + entry + R"(,"Z"])";
    const QVector<Hint> hints = vanor::app::parseHints(body);
    // For the entry 42 the body is [{"title":"a","richText":"A"},42,"Z"], which gives two hints, A
    // and Z; a kept entry makes it three, with its own hint at index 1.
    QCOMPARE(hints.size(), kept ? 3 : 2);
    QCOMPARE(hints.first().richText, u"A"_s);
    QCOMPARE(hints.last().richText, u"Z"_s);
    // The last entry is a bare string, so a title here would have leaked from an entry before it.
    QVERIFY(hints.last().title.isEmpty());
    if (kept) {
        QCOMPARE(hints.at(1).title, title);
        QCOMPARE(hints.at(1).richText, richText);
    }
}

// Only an array, or an object with an array under the exact key "hints", yields hints. Every other
// shape gives an empty list, the same as a document with no entries.
void tst_Hints::documentShapes_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("texts");

    const QStringList twoInOrder { u"one"_s, u"two"_s };
    QTest::newRow("array") << QByteArray(R"(["one",{"text":"two"}])") << twoInOrder;
    // Other keys beside "hints" are ignored, whatever their type.
    QTest::newRow("object with hints")
        << QByteArray(R"({"version":3,"hints":["one",{"text":"two"}],"extra":{}})") << twoInOrder;
    QTest::newRow("surrounding whitespace") << QByteArray(" \n[\"one\",\"two\"]\n") << twoInOrder;
    QTest::newRow("empty array") << QByteArray("[]") << QStringList();
    QTest::newRow("empty body") << QByteArray() << QStringList();
    // A document cut short yields nothing at all, not even the entry that was complete before the
    // cut.
    QTest::newRow("invalid JSON") << QByteArray(R"(["one",)") << QStringList();
    QTest::newRow("number") << QByteArray("17") << QStringList();
    // A string is a valid entry inside an array but not a valid document by itself.
    QTest::newRow("string") << QByteArray(R"("one")") << QStringList();
    QTest::newRow("object without hints") << QByteArray(R"({"tips":["one"]})") << QStringList();
    QTest::newRow("hints as object")
        << QByteArray(R"({"hints":{"a":"one","b":"two"}})") << QStringList();
    QTest::newRow("hints as string") << QByteArray(R"({"hints":"one"})") << QStringList();
    QTest::newRow("Hints capitalised") << QByteArray(R"({"Hints":["one"]})") << QStringList();
}

void tst_Hints::documentShapes()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, texts);
    QCOMPARE(richTexts(vanor::app::parseHints(body)), texts);
}

// A hint is rich when its text contains "<img" or "<table" in any mix of cases. The rows pin down
// that this is a search in the text, not a parse of the markup.
void tst_Hints::hasRichHints_data()
{
    QTest::addColumn<QVector<Hint>>("hints");
    QTest::addColumn<bool>("rich");

    QTest::newRow("empty list") << QVector<Hint>() << false;
    QTest::newRow("plain paragraphs")
        << hintsOf({ u"<p>One</p>"_s, u"<p>Two <b>bold</b></p>"_s }) << false;
    // One rich hint is enough for the whole list, wherever it stands.
    QTest::newRow("image") << hintsOf({ u"<p>x</p>"_s, u"<p><img src=\"/images/a.png\"></p>"_s })
                           << true;
    QTest::newRow("table") << hintsOf({ u"<table><tr><td>x</td></tr></table>"_s }) << true;
    QTest::newRow("table in capitals")
        << hintsOf({ u"<TABLE><TR><TD>x</TD></TR></TABLE>"_s }) << true;
    QTest::newRow("image mixed case") << hintsOf({ u"<p><ImG SRC=a.png></p>"_s }) << true;
    // Nothing checks where the tag name ends, so "<tablet>" passes for a table.
    QTest::newRow("longer tag name counts") << hintsOf({ u"<tablet>"_s }) << true;
    QTest::newRow("tag names without bracket") << hintsOf({ u"img and table"_s }) << false;
    QTest::newRow("escaped tag") << hintsOf({ u"&lt;img&gt;"_s }) << false;
    // Titles are not looked at, even when they hold a tag.
    QTest::newRow("only the title has a tag")
        << QVector<Hint> { { u"<img>"_s, u"<p>plain</p>"_s } } << false;
}

void tst_Hints::hasRichHints()
{
    QFETCH(QVector<Hint>, hints);
    QFETCH(bool, rich);
    QCOMPARE(vanor::app::hasRichHints(hints), rich);
}

void tst_Hints::randomHintOfOneAndNone()
{
    const Hint only { u"Only"_s, u"<p>The one.</p>"_s };
    // Repeated because an index drawn one too high would show up only in some of the draws.
    for (int i = 0; i < 50; ++i) {
        const Hint drawn = vanor::app::randomHint({ only });
        QCOMPARE(drawn.title, only.title);
        QCOMPARE(drawn.richText, only.richText);
    }
    // An empty list has nothing to draw from and must give an empty hint instead of reading an
    // element.
    const Hint none = vanor::app::randomHint({});
    QVERIFY(none.title.isNull() || none.title.isEmpty());
    QVERIFY(none.richText.isEmpty());
}

// Guards both ends of the range: a draw that left out the first or the last hint would look right
// in any single call.
void tst_Hints::randomHintReachesEveryHint()
{
    // Missing one of three in 600 fair draws has a chance of about 1e-105.
    const QVector<Hint> hints = hintsOf({ u"a"_s, u"b"_s, u"c"_s });
    QSet<QString> seen;
    for (int i = 0; i < 600; ++i)
        seen.insert(vanor::app::randomHint(hints).richText);
    QCOMPARE(seen, (QSet<QString> { u"a"_s, u"b"_s, u"c"_s }));
}

// Two kinds of address are rewritten: a double-quoted src that starts with "/images/", and the
// static origin with its http or https scheme. The rows that expect their input back mark the
// limits of these two.
void tst_Hints::hintHtml_data()
{
    QTest::addColumn<QString>("richText");
    QTest::addColumn<QString>("cdnBase");
    QTest::addColumn<QString>("html");

    const QString img
        = u"<p><img src=\"/images/hints/sword.png\" width=\"80\" height=\"80\"></p>"_s;
    QTest::newRow("base with trailing slash")
        << img << u"https://cdn.example/"_s
        << u"<p><img src=\"https://cdn.example/images/hints/sword.png\" width=\"80\" height=\"80\"></p>"_s;
    // The base ends in "/vanor///": all its trailing slashes go, its path stays, and the image
    // path follows as "/vanor/images/hints/sword.png".
    QTest::newRow("base with several slashes and a path")
        << img << u"http://127.0.0.1:8642/vanor///"_s
        << u"<p><img src=\"http://127.0.0.1:8642/vanor/images/hints/sword.png\" width=\"80\" height=\"80\"></p>"_s;
    QTest::newRow("empty base keeps root-relative") << img << QString() << img;
    QTest::newRow("every double-quoted source")
        << u"<img src=\"/images/a.png\"><img src=\"/images/b.png\">"_s << u"http://c"_s
        << u"<img src=\"http://c/images/a.png\"><img src=\"http://c/images/b.png\">"_s;
    // The quote is part of what is matched, so the same path in single quotes, or in none, stays
    // as it is.
    QTest::newRow("single-quoted source untouched")
        << u"<img src='/images/a.png'>"_s << u"http://c/"_s << u"<img src='/images/a.png'>"_s;
    QTest::newRow("unquoted source untouched")
        << u"<img src=/images/a.png>"_s << u"http://c"_s << u"<img src=/images/a.png>"_s;
    QTest::newRow("path in text untouched") << u"<p>See /images/ on the wiki</p>"_s << u"http://c"_s
                                            << u"<p>See /images/ on the wiki</p>"_s;
    QTest::newRow("other folder untouched")
        << u"<img src=\"/img/a.png\">"_s << u"http://c"_s << u"<img src=\"/img/a.png\">"_s;
    QTest::newRow("case-sensitive path")
        << u"<img src=\"/Images/a.png\">"_s << u"http://c"_s << u"<img src=\"/Images/a.png\">"_s;
    // Unlike the "/images/" rule, this one replaces the origin in single quotes as well, and for
    // folders other than images.
    QTest::newRow("https origin") << u"<img src='https://"_s + kStaticOrigin + u"/art/a.png'>"_s
                                  << u"http://c/"_s << u"<img src='http://c/art/a.png'>"_s;
    // Links are covered too, not only image sources.
    QTest::newRow("http origin") << u"<a href=\"http://"_s + kStaticOrigin + u"/news\">news</a>"_s
                                 << u"http://c"_s << u"<a href=\"http://c/news\">news</a>"_s;
    // With an empty base the scheme and host are cut and nothing takes their place, which leaves
    // "/art/a.png".
    QTest::newRow("origin without base leaves a root-relative path") << u"<img src=\"https://"_s
            + kStaticOrigin + u"/art/a.png\">"_s << QString() << u"<img src=\"/art/a.png\">"_s;
    // The origin is matched case-sensitively, as the "/images/" path is.
    QTest::newRow("origin in capitals untouched")
        << u"<img src=\"HTTPS://"_s + kStaticOrigin.toUpper() + u"/a.png\">"_s << u"http://c"_s
        << u"<img src=\"HTTPS://"_s + kStaticOrigin.toUpper() + u"/a.png\">"_s;
    QTest::newRow("no image") << u"<p>Plain.</p>"_s << u"http://c"_s << u"<p>Plain.</p>"_s;
}

void tst_Hints::hintHtml()
{
    QFETCH(QString, richText);
    QFETCH(QString, cdnBase);
    QFETCH(QString, html);
    // The title is passed in only to show that it does not get into the result.
    QCOMPARE(vanor::app::hintHtml({ u"The title is not part of it"_s, richText }, cdnBase), html);
}

// Only "text" and "hint" are read here, with the same fallback between them as in parseHints;
// richText and title play no part.
void tst_Hints::hintTexts_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("texts");

    QTest::newRow("objects with text") << QByteArray(R"([{"text":"One."},{"text":"Two."}])")
                                       << QStringList { u"One."_s, u"Two."_s };
    QTest::newRow("object document") << QByteArray(R"({"hints":["One.",{"hint":"Two."}]})")
                                     << QStringList { u"One."_s, u"Two."_s };
    // Here the two readers differ: parseHints skips an empty string entry, hintTexts keeps it as
    // an empty text.
    QTest::newRow("empty string entry kept")
        << QByteArray(R"(["","x"])") << QStringList { QString(), u"x"_s };
    // The first object has neither text nor hint, so it adds nothing, although parseHints would
    // take its richText.
    QTest::newRow("richText and title not read")
        << QByteArray(R"([{"title":"T","richText":"<p>R</p>"},{"title":"T","text":"t"}])")
        << QStringList { u"t"_s };
    QTest::newRow("empty text skips despite hint")
        << QByteArray(R"([{"text":"","hint":"h"},"s"])") << QStringList { u"s"_s };
    QTest::newRow("numeric text falls back to hint")
        << QByteArray(R"([{"text":3,"hint":"h"}])") << QStringList { u"h"_s };
    QTest::newRow("other entries contribute nothing")
        << QByteArray(R"([1,null,true,["x"],{}])") << QStringList();
    QTest::newRow("not a document") << QByteArray(R"({"hints":{}})") << QStringList();
}

void tst_Hints::hintTexts()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, texts);
    QCOMPARE(vanor::app::hintTexts(body), texts);
}

// The resource compiler stores a file uncompressed when its options say so or too little would be
// gained, so the stored form is checked here and not assumed.
void tst_Hints::bundledDocumentIsCompressedResource()
{
    const QResource resource(u":/hints.json"_s);
    QVERIFY(resource.isValid());
    QVERIFY(resource.compressionAlgorithm() != QResource::NoCompression);
    // size() counts the bytes as stored, uncompressedSize() those of the plain document.
    QVERIFY(resource.size() < resource.uncompressedSize());
}

void tst_Hints::bundledHints()
{
    const QVector<Hint> hints = vanor::app::loadBundledHints();
    QVERIFY2(hints.size() >= 200, qPrintable(QString::number(hints.size())));

    // One row of two cells: an 80 x 80 image from "/images/", then paragraphs of text.
    static const QRegularExpression shape(
        uR"re(^<table[^<>]*><tr><td[^<>]*><p><img src="/images/[^"<>]+" width="80" height="80"></p></td>)re"
        uR"re(<td[^<>]*>(<p>(?:(?!</?p>|</?t[dr]|</?table).)+</p>)+</td></tr></table>$)re"_s);
    QSet<QString> titles;
    QSet<QString> bodies;
    for (const Hint& hint : hints) {
        QVERIFY2(!hint.title.trimmed().isEmpty(), qPrintable(hint.richText));
        // Compared exactly as written: titles that differ only in case or spaces count as
        // different.
        QVERIFY2(!titles.contains(hint.title), qPrintable(hint.title));
        titles.insert(hint.title);
        // The lookahead in the text cell refuses an opening or closing p, tr, td or table tag
        // inside a paragraph, so a second row, a further cell or a nested table fails, while
        // inline tags such as <b> pass. A line break fails as well, since the dot does not match
        // one.
        QVERIFY2(shape.match(hint.richText).hasMatch(), qPrintable(hint.richText));
        // From the last cell on, which is the text without the image: hints may share a picture
        // but not a text. The shape check above ensures that a "<td" is found.
        const QString text = hint.richText.mid(hint.richText.lastIndexOf(u"<td"_s));
        QVERIFY2(!bodies.contains(text), qPrintable(hint.title));
        bodies.insert(text);
    }
    QVERIFY(vanor::app::hasRichHints(hints));
    // The list as a whole passes as soon as one hint is rich, so each is asked about alone as
    // well.
    for (const Hint& hint : hints)
        QVERIFY2(vanor::app::hasRichHints({ hint }), qPrintable(hint.title));
}

// Reads the raw JSON, because parseHints is too lenient to show a stray key, a misspelt one or a
// title of the wrong type.
void tst_Hints::bundledEntriesHaveExactlyTitleAndRichText()
{
    QFile file(u":/hints.json"_s);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    QVERIFY2(parseError.error == QJsonParseError::NoError, qPrintable(parseError.errorString()));
    QVERIFY(doc.isArray());
    const QJsonArray entries = doc.array();
    // Equal counts mean that the parser skipped no entry of the document.
    QCOMPARE(entries.size(), vanor::app::loadBundledHints().size());
    // In alphabetical order, because QJsonObject::keys() returns the keys sorted and the lists are
    // compared element by element.
    const QStringList keys { u"richText"_s, u"title"_s };
    for (const QJsonValue& entry : entries) {
        QVERIFY(entry.isObject());
        QCOMPARE(entry.toObject().keys(), keys);
        QVERIFY(entry[u"title"_s].isString());
        QVERIFY(entry[u"richText"_s].isString());
    }
}

void tst_Hints::bundledImagesExistAt80x80()
{
    // Captures the path with its leading slash, up to the closing quote.
    static const QRegularExpression source(uR"re(<img src="(/images/[^"]+)")re"_s);
    const QDir cdnRoot(QStringLiteral(ZEPHYN_HINT_CDN_ROOT));
    QSet<QString> images;
    const QVector<Hint> hints = vanor::app::loadBundledHints();
    for (const Hint& hint : hints) {
        const QRegularExpressionMatch match = source.match(hint.richText);
        QVERIFY2(match.hasMatch(), qPrintable(hint.title));
        // A set, so that an image shared by several hints is opened only once.
        images.insert(match.captured(1));
    }
    QVERIFY(images.size() >= 20);
    for (const QString& image : std::as_const(images)) {
        // The leading slash has to go: QDir::filePath returns an absolute path unchanged, so
        // "/images/a.png" would be looked for at the file system's root, while "images/a.png" is
        // found below the CDN folder.
        const QString path = cdnRoot.filePath(image.mid(1));
        QImageReader reader(path);
        QVERIFY2(reader.canRead(), qPrintable(path));
        QCOMPARE(reader.size(), QSize(80, 80));
        // The checks before this can pass on the file's header alone; decoding the whole image
        // also finds a file that is cut short or damaged further on.
        QVERIFY2(!reader.read().isNull(), qPrintable(path));
    }
}

// No GUI application is needed: the images are only decoded, never drawn.
QTEST_GUILESS_MAIN(tst_Hints)
#include "tst_hints.moc"
