/*
 * Fills an empty site with synthetic patients, visits, documents and accounts. BuildDemoSite first
 * makes a small set of source files, then adds the rows in one transaction, giving each document
 * its file by linking or copying one of those sources under a fresh store name. Generators with
 * fixed seeds drive the choices, so the order of the draws shapes the data. The sources are
 * removed once the rows are committed, and the returned summary carries the counts and the new
 * passwords.
 */
#include "appserver/Demo.h"

#include "appserver/ContentStore.h"
#include "appserver/Passwords.h"
#include "appserver/Site.h"
#include "appserver/Sql.h"
#include "imaging/TiffWriter.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QRandomGenerator>
#include <QSqlQuery>
#include <sodium.h>
#include <stdexcept>
#include <unistd.h>

namespace dv::appserver {

namespace {

const QStringList kThaiFirst = {
    QStringLiteral("สมชาย"), QStringLiteral("สมหญิง"),  QStringLiteral("ประเสริฐ"), QStringLiteral("วิไล"),
    QStringLiteral("สุรชัย"),  QStringLiteral("มาลี"),    QStringLiteral("อนันต์"),    QStringLiteral("กัลยา"),
    QStringLiteral("ธนพล"),  QStringLiteral("ศิริพร"),   QStringLiteral("วีระ"),     QStringLiteral("จันทร์เพ็ญ"),
    QStringLiteral("ชัยวัฒน์"), QStringLiteral("นงลักษณ์"), QStringLiteral("บุญมี"),     QStringLiteral("พรทิพย์")};
const QStringList kThaiLast = {QStringLiteral("ใจดี"),    QStringLiteral("สุขสวัสดิ์"), QStringLiteral("ศรีสุข"),
                               QStringLiteral("วงศ์ใหญ่"), QStringLiteral("แก้วมณี"),  QStringLiteral("ทองคำ"),
                               QStringLiteral("บุญเรือง"), QStringLiteral("พงษ์ไพร"), QStringLiteral("รักษาชล"),
                               QStringLiteral("เจริญผล"), QStringLiteral("มีสุข"),    QStringLiteral("สายบัว")};
const QStringList kLatinFirst = {QStringLiteral("John"),    QStringLiteral("Mary"),   QStringLiteral("Peter"),
                                 QStringLiteral("Anna"),    QStringLiteral("David"),  QStringLiteral("Sarah"),
                                 QStringLiteral("Michael"), QStringLiteral("Emma"),   QStringLiteral("Hans"),
                                 QStringLiteral("Yuki"),    QStringLiteral("Olivia"), QStringLiteral("Lucas")};
const QStringList kLatinLast = {QStringLiteral("Smith"),   QStringLiteral("Jones"),  QStringLiteral("Brown"),
                                QStringLiteral("Miller"),  QStringLiteral("Wilson"), QStringLiteral("Taylor"),
                                QStringLiteral("Schmidt"), QStringLiteral("Tanaka"), QStringLiteral("Martin"),
                                QStringLiteral("Garcia")};
// BuildDemoSite reads the sex back from the title: a name starting with the first entry gets 1,
// any other Thai name 2. The first entry must therefore keep its place and not be a prefix of the
// others.
const QStringList kThaiTitles = {QStringLiteral("นาย"), QStringLiteral("นาง"), QStringLiteral("นางสาว")};

// The order must match thaiTitles in DemoFormPage, which pairs the two lists by index.
const QStringList kPageTitles = {QStringLiteral("Admission Record"),     QStringLiteral("Progress Note"),
                                 QStringLiteral("Doctor's Order Sheet"), QStringLiteral("Nurse's Note"),
                                 QStringLiteral("Laboratory Report"),    QStringLiteral("Consent Form")};

// One synthetic scanned form page: title, ruled fields and boxes.
QImage DrawFormPage(int width, int height, int dpi, const QString& title, const QString& thai, int seed)
{
    QImage page(width, height, QImage::Format_RGB32);
    // The image stores its resolution in dots per metre: 300 dpi becomes 11811.
    page.setDotsPerMeterX(int(dpi / 0.0254));
    page.setDotsPerMeterY(int(dpi / 0.0254));
    page.fill(Qt::white);
    QPainter p(&page);
    p.setRenderHint(QPainter::Antialiasing, false);
    // Pixels per millimetre, about 11.8 at 300 dpi. The layout below is given in millimetres, so
    // it keeps its physical size at any resolution.
    const double mm = dpi / 25.4;
    QPen pen(Qt::black);
    // 0.35 mm is about 4 pixels at 300 dpi; the floor of one pixel keeps the rules visible at low
    // resolutions.
    pen.setWidthF(std::max(1.0, 0.35 * mm));
    p.setPen(pen);
    p.drawRect(QRectF(15 * mm, 15 * mm, width - 30 * mm, height - 30 * mm));
    QFont font(QStringLiteral("Sans"));
    font.setPixelSize(int(7 * mm));
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRectF(15 * mm, 20 * mm, width - 30 * mm, 12 * mm), Qt::AlignHCenter, title);
    font.setPixelSize(int(5 * mm));
    font.setBold(false);
    p.setFont(font);
    p.drawText(QRectF(15 * mm, 33 * mm, width - 30 * mm, 10 * mm), Qt::AlignHCenter, thai);
    font.setPixelSize(int(3.5 * mm));
    p.setFont(font);
    const QStringList fields = {QStringLiteral("HN"), QStringLiteral("Name / ชื่อ"), QStringLiteral("Ward / หอผู้ป่วย"),
                                QStringLiteral("Date / วันที่"), QStringLiteral("Physician / แพทย์")};
    double y = 55 * mm;
    for (const QString& f : fields) {
        p.drawText(QPointF(22 * mm, y), f);
        p.drawLine(QPointF(70 * mm, y + 1 * mm), QPointF(width - 22 * mm, y + 1 * mm));
        y += 10 * mm;
    }
    // A table of ruled rows with a few "handwritten" strokes.
    QRandomGenerator rng{quint32(seed)};
    // Five fields 10 mm apart leave y at 105 mm, so the table starts at 110 mm and its 18 rows of
    // 8 mm end at 254 mm.
    const double top = y + 5 * mm;
    // Nineteen rulings enclose eighteen rows, so the last pass draws only its line. About two rows
    // in three get a stroke.
    for (int row = 0; row <= 18; ++row) {
        const double ry = top + row * 8 * mm;
        p.drawLine(QPointF(22 * mm, ry), QPointF(width - 22 * mm, ry));
        if (row < 18 && rng.bounded(3) != 0) {
            // 40 to 139 mm long from x = 40 mm, so a stroke ends by 179 mm, inside the right edge
            // at 188 mm of an A4 page.
            const double len = (40 + rng.bounded(100)) * mm;
            p.drawLine(QPointF(40 * mm, ry + 5 * mm), QPointF(40 * mm + len, ry + 4 * mm + rng.bounded(2) * mm));
        }
    }
    for (double x : {22.0, 38.0, 160.0})
        p.drawLine(QPointF(x * mm, top), QPointF(x * mm, top + 18 * 8 * mm));
    // Tick boxes at 22, 67, 112 and 157 mm, 8 mm below the table; about half are struck through.
    for (int box = 0; box < 4; ++box) {
        const QRectF r((22 + box * 45) * mm, top + 152 * mm, 5 * mm, 5 * mm);
        p.drawRect(r);
        if (rng.bounded(2))
            p.drawLine(r.topLeft(), r.bottomRight());
    }
    // The painter must let go of the image before it is handed out.
    p.end();
    return page;
}

QByteArray PngBytes(const QImage& image)
{
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    image.save(&b, "PNG");
    return out;
}

// Sets the title and one line of text per entry on a single A4 page. Nothing wraps or starts a new
// page, so the texts have to be short.
QByteArray PdfBytes(const QString& title, const QStringList& lines)
{
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    QPdfWriter pdf(&b);
    pdf.setPageSize(QPageSize(QPageSize::A4));
    pdf.setResolution(150);
    pdf.setTitle(title);
    QPainter p(&pdf);
    QFont font(QStringLiteral("Sans"));
    font.setPixelSize(40);
    p.setFont(font);
    p.drawText(QPointF(100, 150), title);
    font.setPixelSize(24);
    p.setFont(font);
    double y = 250;
    for (const QString& line : lines) {
        p.drawText(QPointF(100, y), line);
        y += 40;
    }
    // Ending the painter completes the PDF in the buffer; without it the returned bytes would lack
    // the end of the document.
    p.end();
    return out;
}

QByteArray FlatOdfText(const QString& title, const QStringList& paragraphs)
{
    QString body;
    // Escaped, since a bare '<' or '&' in a paragraph would break the XML.
    for (const QString& para : paragraphs)
        body += QStringLiteral("<text:p>%1</text:p>\n").arg(para.toHtmlEscaped());
    // Both values go into one arg() call, which replaces them in a single pass: a "%1" inside the
    // body text stays as it is. The title is used twice, as metadata and as the heading.
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                          "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
                          "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                          "office:version=\"1.2\" office:mimetype=\"application/vnd.oasis.opendocument.text\">\n"
                          "<office:meta><dc:title>%1</dc:title></office:meta>\n"
                          "<office:body><office:text>\n<text:h text:outline-level=\"1\">%1</text:h>\n%2"
                          "</office:text></office:body>\n</office:document>\n")
        .arg(title.toHtmlEscaped(), body)
        .toUtf8();
}

// Draws 12 characters from 49 with libsodium's generator, about 67 bits. Look-alikes such as l, I,
// O, 0 and 1 are left out because people type these passwords from a list.
QString NewPassword()
{
    static const char alphabet[] = "abcdefghijkmnpqrstuvwxyzACDEFGHJKLMNPQRTUVWXY3479";
    QString out;
    // sizeof counts the terminating zero of the literal; the - 1 keeps it from being drawn.
    for (int i = 0; i < 12; ++i)
        out += QLatin1Char(alphabet[randombytes_uniform(sizeof alphabet - 1)]);
    return out;
}

// A source file written once; every document using it is a hard link (or a
// copy where links are not possible).
struct Source {
    QString path;
    QString suffix;
    // Copied into each document's record: 1 for the page and picture sources, 2 for the PDF, text,
    // table and letter.
    int docClass;
    QString comment;
    int type;
    qint64 size;
    // Taken once from the bytes in memory and reused for every document placed from this source,
    // so no placed file has to be read again.
    QString sha256;
};

// Writes the bytes and returns the source with its size and hash. A short write throws; the file
// is closed, and so flushed, on return, before PlaceFile can use it.
Source WriteSource(const QString& dir, const QString& name, const QByteArray& data, int docClass,
                   const QString& comment, int type)
{
    const QString path = QDir(dir).filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size())
        throw std::runtime_error("cannot write the demo file " + path.toStdString());
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(data.constData()), quint64(data.size()));
    return {path,
            QFileInfo(name).suffix(),
            docClass,
            comment,
            type,
            data.size(),
            QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(out), sizeof out).toHex())};
}

// Linking fails across file systems, for instance when the archive is on another disk, and then
// the file is copied. Neither way replaces an existing target, so a name already taken ends in the
// exception.
void PlaceFile(const Source& s, const QString& dir, const QString& name)
{
    const QString target = QDir(dir).filePath(name);
    if (::link(QFile::encodeName(s.path).constData(), QFile::encodeName(target).constData()) == 0)
        return;
    if (!QFile::copy(s.path, target))
        throw std::runtime_error("cannot place the demo file " + target.toStdString());
}

} // namespace

int DemoFormPageCount()
{
    return int(kPageTitles.size());
}

// Gives an A4 page at 300 dpi (2480 x 3508 pixels). The seed follows from the index, so a page has
// the same strokes each time; an index outside the list gives a page with empty titles.
QImage DemoFormPage(int index)
{
    const QStringList thaiTitles = {QStringLiteral("ใบบันทึกการรับผู้ป่วย"),
                                    QStringLiteral("บันทึกความก้าวหน้า"),
                                    QStringLiteral("คำสั่งการรักษาของแพทย์"),
                                    QStringLiteral("บันทึกการพยาบาล"),
                                    QStringLiteral("รายงานผลการตรวจทางห้องปฏิบัติการ"),
                                    QStringLiteral("หนังสือยินยอม")};
    return DrawFormPage(2480, 3508, 300, kPageTitles.value(index), thaiTitles.value(index), index + 1);
}

// Refuses a database that has a patient or an account. Files are placed while the transaction is
// open, but the source files are made before it begins, so drawing and encoding do not prolong it.
DemoSummary BuildDemoSite(const Database& db, int patientCount)
{
    PrepareDatabase(db);
    QSqlDatabase c = ThreadConnection(db);
    if (Run(c, QStringLiteral("SELECT 1 FROM patients LIMIT 1")).next() ||
        Run(c, QStringLiteral("SELECT 1 FROM accounts LIMIT 1")).next())
        throw std::runtime_error("the database already holds data; the demo fills only an empty one");

    // Sources, made once: scanned pages and objects.
    const QString sourceDir = QDir(db.contentStore).filePath(QStringLiteral(".demo-sources"));
    // Inside the content store, so that hard links from here to the store's files stay on one file
    // system.
    QDir().mkpath(sourceDir);
    QVector<Source> pages, colourPages, objects;
    for (int i = 0; i < kPageTitles.size(); ++i) {
        const QImage page = DemoFormPage(i);
        // One bit per pixel, as from a black-and-white scanner. The threshold turns each pixel
        // plainly black or white instead of imitating greys with dots.
        const QByteArray tiff = EncodeTiff(page.convertToFormat(QImage::Format_Mono, Qt::ThresholdDither), 300);
        if (tiff.isEmpty())
            throw std::runtime_error("cannot encode a demo page");
        // The type runs from 1 for the first title to 6 for the sixth; the remainder would keep it
        // within 1 to 14 if the list grew.
        pages << WriteSource(sourceDir, QStringLiteral("page%1.tif").arg(i), tiff, 1, kPageTitles[i], i % 14 + 1);
    }
    {
        // Half the pixels at half the resolution: the same A4 size as the form pages, but in
        // greyscale.
        const QImage grey =
            DrawFormPage(1240, 1754, 150, QStringLiteral("ECG Tracing"), QStringLiteral("คลื่นไฟฟ้าหัวใจ"), 99)
                .convertToFormat(QImage::Format_Grayscale8);
        colourPages << WriteSource(sourceDir, QStringLiteral("grey.tif"), EncodeTiff(grey, 150), 1,
                                   QStringLiteral("ECG tracing"), 9);
        QImage colour(1000, 750, QImage::Format_RGB32);
        QPainter p(&colour);
        QLinearGradient g(0, 0, 1000, 750);
        g.setColorAt(0, QColor(30, 40, 90));
        g.setColorAt(1, QColor(200, 120, 60));
        p.fillRect(colour.rect(), g);
        p.setPen(QPen(QColor(250, 240, 200), 6));
        p.drawEllipse(QPoint(500, 375), 260, 200);
        p.setFont(QFont(QStringLiteral("Sans"), 28));
        p.drawText(QRect(0, 650, 1000, 80), Qt::AlignCenter, QStringLiteral("Wound photo / ภาพแผล"));
        // Ended before the image is encoded, once as PNG and once as TIFF, so that the site holds
        // the same picture in both formats.
        p.end();
        colourPages << WriteSource(sourceDir, QStringLiteral("colour.png"), PngBytes(colour), 1,
                                   QStringLiteral("Wound photo"), 10);
        colourPages << WriteSource(sourceDir, QStringLiteral("colour.tif"), EncodeTiff(colour, 96), 1,
                                   QStringLiteral("Skin lesion photo"), 10);
    }
    objects << WriteSource(
        sourceDir, QStringLiteral("report.pdf"),
        PdfBytes(QStringLiteral("Discharge Summary"),
                 {QStringLiteral("Diagnosis: community-acquired pneumonia"),
                  QStringLiteral("Treatment: antibiotics for 7 days"), QStringLiteral("Follow-up: OPD in 2 weeks")}),
        2, QStringLiteral("Discharge summary"), 11);
    objects << WriteSource(sourceDir, QStringLiteral("notes.txt"),
                           QStringLiteral("Referral note\nบันทึกการส่งต่อผู้ป่วย\nPatient stable, referred for "
                                          "follow-up.\n")
                               .toUtf8(),
                           2, QStringLiteral("Referral note"), 12);
    objects << WriteSource(sourceDir, QStringLiteral("labs.csv"),
                           QByteArray("test,value,unit,reference\nHb,13.2,g/dL,12-16\nWBC,7.1,10^3/uL,4-10\n"
                                      "Glucose,98,mg/dL,70-100\nCreatinine,0.9,mg/dL,0.6-1.2\n"),
                           2, QStringLiteral("Laboratory results"), 5);
    objects << WriteSource(sourceDir, QStringLiteral("letter.fodt"),
                           FlatOdfText(QStringLiteral("Medical certificate"),
                                       {QStringLiteral("This is to certify that the patient attended the clinic."),
                                        QStringLiteral("ใบรับรองแพทย์สำหรับผู้ป่วย")}),
                           2, QStringLiteral("Medical certificate"), 13);

    DemoSummary summary;
    // With this seed the draws repeat from run to run, and a draw added, dropped or moved shifts
    // all later ones. Dates still follow today's date, and the passwords do not come from here.
    QRandomGenerator rng(20240601);
    // Dates of birth from their own sequence, so the rest of the site stays
    // as it was.
    QRandomGenerator births(19400101);
    QStringList names;
    const QDate today = QDate::currentDate();
    // Visit days reach back almost ten years, so roughly three visits in ten fall before this date
    // and go to the archive.
    const QDate offlineBefore = today.addYears(-7);
    Transaction t(c);
    // Counted across all patients and years, so two visits of the same kind do not share a number.
    int vnSerial = 1, anSerial = 1;
    for (int i = 0; i < patientCount; ++i) {
        const QString hn = QString::number(4800000 + i);
        QString name;
        // Every third patient gets a Latin name. The test on i is repeated below to choose how the
        // sex is found.
        if (i % 3 == 2)
            name = kLatinFirst[rng.bounded(kLatinFirst.size())] + QLatin1Char(' ') +
                   kLatinLast[rng.bounded(kLatinLast.size())];
        else
            name = kThaiTitles[rng.bounded(kThaiTitles.size())] + kThaiFirst[rng.bounded(kThaiFirst.size())] +
                   QLatin1Char(' ') + kThaiLast[rng.bounded(kThaiLast.size())];
        // Some namesakes with other HNs, as every hospital has: the patient
        // six before (Thai names: 4800001 and 4800007; Latin: 4800005 and
        // 4800011, then every 50th) carries the same name.
        if (i % 50 == 7 || i % 50 == 11)
            name = names[i - 6];
        // Kept for every patient, namesake or not, so that names[i - 6] is the name of patient i -
        // 6.
        names << name;
        // A namesake lies six places back, a multiple of three, so its copied name is of the same
        // script that i % 3 expects here.
        int sex = 0;
        if (i % 3 == 2)
            sex = kLatinFirst.indexOf(name.section(QLatin1Char(' '), 0, 0)) % 2 == 0 ? 1 : 2;
        else
            sex = name.startsWith(kThaiTitles[0]) ? 1 : 2;
        // bounded() leaves out its upper limit, so births run from 1 January 1935 to yesterday.
        const QDate born = QDate(1935, 1, 1).addDays(births.bounded(int(QDate(1935, 1, 1).daysTo(today))));
        PutPatient(c, hn, name);
        SetPatientDetails(c, hn, born, sex);
        ++summary.patients;
        const int visits = 1 + rng.bounded(12);
        for (int v = 0; v < visits; ++v) {
            // About one visit in six is an inpatient stay, stored as kind 2; the rest are kind 1.
            const bool ipd = rng.bounded(6) == 0;
            const QDate day = today.addDays(-rng.bounded(3650));
            // Inpatients arrive at any hour, the others between 8:00 and 16:59.
            const QDateTime when(day, QTime(ipd ? rng.bounded(24) : 8 + rng.bounded(9), rng.bounded(60)));
            // The client writes "VN-" or "AN-" before the number itself.
            const QString number = ipd ? QStringLiteral("%1%2")
                                             .arg(day.year() % 100, 2, 10, QLatin1Char('0'))
                                             .arg(anSerial++, 6, 10, QLatin1Char('0'))
                                       : QStringLiteral("%1%2")
                                             .arg(day.year() % 100, 2, 10, QLatin1Char('0'))
                                             .arg(vnSerial++, 6, 10, QLatin1Char('0'));
            const bool online = day >= offlineBefore;
            const VisitRecord visit = InsertVisit(c, hn, ipd ? 2 : 1, number, when, online);
            ++summary.visits;
            if (!online)
                ++summary.offlineVisits;
            // The files must go where the visit's online flag says: the content store when set,
            // the archive otherwise.
            const QString dir = online ? db.contentStore : db.archiveStore;
            // Points into the three source lists, which must not change from here on, or the
            // pointers would dangle.
            QVector<const Source*> chosen;
            // One to five pages for inpatients, one to three for others. The same page may be
            // drawn twice.
            const int pageCount = 1 + rng.bounded(ipd ? 5 : 3);
            for (int k = 0; k < pageCount; ++k)
                chosen << &pages[rng.bounded(pages.size())];
            if (rng.bounded(4) == 0)
                chosen << &colourPages[rng.bounded(colourPages.size())];
            if (rng.bounded(3) == 0)
                chosen << &objects[rng.bounded(objects.size())];
            int n = 0;
            for (const Source* s : chosen) {
                DocumentRecord d;
                d.visitId = visit.id;
                d.docClass = s->docClass;
                // Numbered from the second document on, as in "Progress Note 2", so that repeated
                // pages of a visit can be told apart.
                d.comment = s->comment + (n > 0 ? QStringLiteral(" %1").arg(n + 1) : QString());
                // Only the suffix of this made-up name matters: "x.tif" yields a fresh name ending
                // in .tif.
                d.fileName = NewStoreFileName(QStringLiteral("x.") + s->suffix);
                const int roll = rng.bounded(10);
                // Rolls 0 to 6 give level 1, 7 and 8 level 2, and 9 level 3: about 70, 20 and 10
                // per cent.
                d.level = roll < 7 ? 1 : roll < 9 ? 2 : 3;
                d.type = s->type;
                d.source = 1 + rng.bounded(8);
                d.size = s->size;
                d.sha256 = s->sha256;
                d.addedBy = QStringLiteral("demo");
                d.addedAt = TimeText(when.addSecs(3600));
                // Placed before its row is inserted: if placing throws, no row is added for a file
                // that is not there.
                PlaceFile(*s, dir, d.fileName);
                InsertDocument(c, d);
                ++summary.documents;
                ++n;
            }
        }
    }
    struct Acc {
        const char* name;
        bool search, add;
        int clearance;
        const char* description;
    };
    // Covers each combination of the two rights: search only, both, import only and none, with
    // clearances from 1 to 3.
    const Acc accounts[] = {
        {"doctor", true, false, 3, "Physician: search, all levels"},
        {"nurse", true, false, 2, "Nurse: search, levels 1-2"},
        {"clerk", true, true, 1, "Records clerk: search and import, level 1"},
        {"records", true, true, 3, "Head of medical records: search and import, all levels"},
        {"importer", false, true, 2, "Scanning station: import only"},
        {"guest", false, false, 1, "No rights"},
    };
    for (const Acc& a : accounts) {
        AccountRecord r;
        r.name = QString::fromLatin1(a.name);
        const QString password = NewPassword();
        r.hash = HashPassword(password);
        r.description = QString::fromLatin1(a.description);
        r.canSearch = a.search;
        r.canAdd = a.add;
        r.clearance = a.clearance;
        InsertAccount(c, r);
        // The row holds only the hash, so the summary is what brings the clear password back to
        // the caller.
        summary.accounts.append({r.name, password, RightsText(r)});
    }
    t.Commit();
    {
        // Queued as they were inserted; recognised once a server runs.
        QSqlQuery q = Run(c, QStringLiteral("SELECT COUNT(*) FROM page_text WHERE state = 'waiting'"));
        summary.pagesQueued = q.next() ? q.value(0).toInt() : 0;
    }
    // PlaceFile does not sync the folders, so the new names in both are flushed here once instead
    // of after each file.
    SyncDirectory(db.contentStore);
    SyncDirectory(db.archiveStore);
    // Removes only the source's own name: a document hard-linked to it keeps the data.
    for (const QVector<Source>* list : {&pages, &colourPages, &objects})
        for (const Source& s : *list)
            QFile::remove(s.path);
    // rmdir removes only an empty folder, so it has to follow the removal of the sources.
    QDir().rmdir(sourceDir);
    return summary;
}

} // namespace dv::appserver
