// rupelo-render's options as one table, as the main window's menus are: each row its names,
// whether it takes a value, its lines in --help, and what it does to the run's options.
#include "options.h"

#include "imaging/filename.h"
#include "imaging/formats.h"
#include "terminal/terminal.h"

#include <QThread>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

namespace cli {

namespace {

// What the rows see while the command line is read: the options, and what only the checks
// after it need to know.
struct Parse {
    // Starts at the defaults of Options, so an option left out keeps its default there, such as 75
    // for degree.
    Options o;
    // Set by the rows of --rect and --jobs when they run. checkTogether needs haveRect to require
    // a rectangle or refuse one, since the corners default to 0 like any others, and haveJobs to
    // choose between the number asked for and the number of cores.
    bool haveRect = false, haveJobs = false;
};

// A row's effect: the run goes on, or it is over (--help and --version, having printed).
enum class Next { Go, Stop };

// One row of kOptions. apply is a plain function pointer, so a row's lambda can capture nothing:
// whatever it learns goes into the Parse it is handed. A row with takesValue false gets an empty
// value. A bad value is reported by throwing UsageError, not through Next.
struct Option {
    std::vector<const char*> names;
    bool takesValue;
    const char* help; // its lines in --help, each ending in a new line
    Next (*apply)(Parse& p, const QString& value);
};

// Reads a whole decimal number from lo to hi, both ends included, with spaces around it allowed.
// On false, *v is left as it was, so a caller may pass a field of the options directly.
bool parseInt(const QString& s, int lo, int hi, int* v)
{
    bool ok = false;
    // Read wider than int and compared before it is narrowed: 4294967297 cast to int first would
    // typically come out as 1 and pass the range check.
    const qlonglong n = s.trimmed().toLongLong(&ok, 10);
    if (!ok || n < lo || n > hi)
        return false;
    *v = int(n);
    return true;
}

// Reads "L,T,R,B" into the four corners, or throws. What passes has 0 <= L < R and 0 <= T < B,
// none above 32767, so widths and heights taken from it are positive and fit an int.
void parseRect(const QString& text, Options& o)
{
    // Empty parts are kept by split: "1,,3,4" still counts as four, and its empty second part is
    // then refused by parseInt.
    const QStringList parts = text.split(QLatin1Char(','));
    constexpr int lo = std::numeric_limits<int16_t>::min();
    constexpr int hi = std::numeric_limits<int16_t>::max();
    int v[4];
    if (parts.size() != 4)
        throw UsageError{QStringLiteral("--rect wants four numbers L,T,R,B, not '%1'").arg(text)};
    // The message fills %1, %2 and %3 in one arg call, so a '%2' typed by the user inside the bad
    // part is printed as typed and not replaced.
    for (int i = 0; i < 4; ++i)
        if (!parseInt(parts[i], lo, hi, &v[i]))
            throw UsageError{QStringLiteral("--rect: '%1' is not a whole number from %2 to %3")
                                 .arg(parts[i], QString::number(lo), QString::number(hi))};
    // Stored before the checks on order below. A throw from those leaves parseArgs altogether, and
    // the Parse holding these values goes with it.
    o.left = v[0], o.top = v[1], o.right = v[2], o.bottom = v[3];
    // The press is on the picture, so its corner is never negative.
    if (o.left < 0 || o.top < 0)
        throw UsageError{QStringLiteral("--rect: the first corner %1,%2 is not on a picture")
                             .arg(o.left).arg(o.top)};
    // Tested before the two order checks, since equal corners would fail those too and get a less
    // fitting message. "5,5,5,5" is a click; "5,5,5,9" is not, and is refused by the next check
    // because L equals R.
    if (o.left == o.right && o.top == o.bottom)
        throw UsageError{QStringLiteral("--rect: %1 is a click, not a drag: nothing would change")
                             .arg(text)};
    if (o.left >= o.right)
        throw UsageError{QStringLiteral("--rect: %1 is not drawn left to right (L < R): nothing "
                                        "would change").arg(text)};
    if (o.top >= o.bottom)
        throw UsageError{QStringLiteral("--rect: %1 is not drawn top to bottom (T < B): nothing "
                                        "would change").arg(text)};
}

// A size in bytes: a whole number with an optional K, M, G or T (powers of 1024), B or iB
// after it allowed.
bool parseSize(const QString& text, qint64* bytes)
{
    // Upper case first, so "4gib" and "4GiB" read alike. "4GIB" loses "IB" to become "4G", then
    // the G gives shift 30 and leaves "4", for 4294967296 bytes.
    QString t = text.trimmed().toUpper();
    if (t.endsWith(QLatin1String("IB")))
        t.chop(2);
    else if (t.endsWith(QLatin1Char('B')))
        t.chop(1);
    // Stays 0 for a plain number of bytes.
    int shift = 0;
    // Text such as "" or "B" is empty by now, and back() may not be called on an empty string.
    if (!t.isEmpty()) {
        // The place in "KMGT" gives the power: K is 0 and shifts by 10, M by 20, G by 30, T by 40.
        // A digit is not found, gives -1, and stays part of the number.
        const int at = QStringLiteral("KMGT").indexOf(t.back());
        if (at >= 0) {
            shift = 10 * (at + 1);
            t.chop(1);
        }
    }
    // Also refuses what is left of "K" (nothing), "1.5G" (a fraction) and "4KM" (a second letter).
    bool ok = false;
    const qlonglong n = t.toLongLong(&ok, 10);
    // The limit of 2^50 bytes is shifted down, not n up, so the comparison cannot overflow: with T
    // the most allowed is 1024, with G 1048576. Zero is refused because 0 in Options::memory
    // stands for the default share.
    if (!ok || n <= 0 || n > (qlonglong(1) << 50) >> shift)
        return false;
    *bytes = qint64(n) << shift;
    // Only here has *bytes been written; a refused size leaves it alone.
    return true;
}

// --format's value: a written format by its suffix.
picture::Format parseFormat(const QString& v)
{
    // bySuffix is given a whole file name, so the bare word gets a stem: "png" becomes "x.png". A
    // value with a dot of its own, such as "a.png", is refused below, and e is tested for null
    // before its format is read.
    const formats::Entry* e = formats::bySuffix(QStringLiteral("x.") + v);
    if (v.contains(QLatin1Char('.')) || !e || !formats::writes(e->format))
        throw UsageError{QStringLiteral("--format: '%1' is not one of bmp, png, jpg, webp, tif, heic, avif").arg(v)};
    return e->format;
}

// The usage, the description and the closing words of --help, in the form help2man reads
// (the manual page is made from --help at build time): "Usage:"/"or:" lines, paragraphs,
// and sections headed by a line that ends in a colon.
const char* const kUsageLines =
    "Usage: rupelo-render --rect L,T,R,B [OPTION]... PICTURE...\n"
    "  or:  rupelo-render --face [OPTION]... PICTURE...\n"
    "  or:  rupelo-render --list-faces [--jobs N] [--memory SIZE] [--quiet] PICTURE...\n"
    "Changes the expression of the face in each PICTURE as rupelo does after a drag\n"
    "pressed at L,T and released at R,B, and writes the result. PICTURE may be a BMP,\n"
    "PNG, JPEG, GIF, WebP, TIFF, HEIC or AVIF file; it is turned upright as its\n"
    "orientation tag says.\n"
    "\n"
    "Options:\n";

// The statuses listed here repeat what the code returns: kUsage in options.h for 2, and the values
// described for run and closeOutput in batch.h. A change to one needs the other.
const char* const kClosingLines =
    "\n"
    "Every output is written whole, then put in place (a file without a name while it\n"
    "is written, where the file system has them), and is on the disk when the\n"
    "program ends; an interrupted run leaves no part of a picture behind. Pictures\n"
    "that would have one output are each refused, and the others written.\n"
    "\n"
    "Exit status:\n"
    "  0       every picture written (or listed)\n"
    "  1       some failed (each named on standard error), or standard output lost\n"
    "          what was written to it\n"
    "  2       usage error\n"
    "  128+N   ended by signal N (SIGINT, SIGTERM, ...)\n";

// Declared ahead of the table because the --help row points to it, while its body walks that same
// table.
Next printHelp(Parse&, const QString&);

// The order of the rows is their order in --help. A name must stand in one row only, as
// optionNamed returns the first match. An option given twice runs its row twice, so the later
// value replaces the earlier.
const Option kOptions[] = {
    {{"--rect"}, true,
     "  --rect L,T,R,B  the drag's corners in pixels: press at L,T, release at R,B.\n"
     "                  Columns L+1 to R+1 change. It must run left to right and top\n"
     "                  to bottom (L < R, T < B); R and B may lie beyond the picture.\n",
     [](Parse& p, const QString& v) {
         parseRect(v, p.o);
         p.haveRect = true;
         return Next::Go;
     }},
    {{"--face"}, false,
     "  --face          find the faces instead (dlib's frontal-face detector) and\n"
     "                  render every one, each as its own drag, left to right. A\n"
     "                  picture without a face fails and is not written.\n",
     [](Parse& p, const QString&) {
         // Only noted here. Clashes with --rect or --list-faces are judged by checkTogether once
         // everything is read, so the order of options on the command line doesn't matter.
         p.o.face = true;
         return Next::Go;
     }},
    {{"--list-faces"}, false,
     "  --list-faces    render nothing; print a line NAME L,T,R,B for every face\n"
     "                  found, left to right, in the form --rect takes.\n",
     [](Parse& p, const QString&) {
         p.o.listFaces = true;
         return Next::Go;
     }},
    {{"--degree"}, true,
     "  --degree D      the expression from -100 (angry) to 100 (smiling), the\n"
     "                  scroll bar's value (75 when left out).\n",
     [](Parse& p, const QString& v) {
         // The 75 in the help above is the default of Options::degree, so the two have to change
         // together.
         if (!parseInt(v, -100, 100, &p.o.degree))
             throw UsageError{QStringLiteral("--degree: '%1' is not a whole number from -100 to 100").arg(v)};
         return Next::Go;
     }},
    {{"-o", "--out"}, true,
     "  -o OUT          the output for a single PICTURE, in the format its suffix\n"
     "                  names: .png, .jpg or .jpeg, .webp, .tif or .tiff, .heic or\n"
     "                  .heif, .avif; a suffix of no picture format, or none: a\n"
     "                  24-bit BMP. .gif is refused (there is no GIF writer).\n",
     [](Parse& p, const QString& v) {
         if (v.isEmpty())
             throw UsageError{QStringLiteral("-o needs a file name")};
         // Refused before any picture is read or written.
         QString why;
         if (!picture::formatForName(v, &why))
             throw UsageError{QStringLiteral("-o %1: %2").arg(v, why)};
         p.o.out = v;
         return Next::Go;
     }},
    {{"--out-dir"}, true,
     "  --out-dir DIR   outputs in DIR, each named and written as its picture\n"
     "                  (a.jpg -> DIR/a.jpg, a JPEG). Without -o or --out-dir each\n"
     "                  output goes beside its picture as NAME-smile.EXT (D >= 0) or\n"
     "                  NAME-frown.EXT (D < 0), in the picture's format. GIF is\n"
     "                  written as PNG (EXT changes with it). A JPEG is written at\n"
     "                  about the quality of the JPEG read (92 for other pictures),\n"
     "                  HEIC and AVIF at 90.\n",
     [](Parse& p, const QString& v) {
         if (v.isEmpty())
             throw UsageError{QStringLiteral("--out-dir needs a folder name")};
         p.o.outDir = v;
         return Next::Go;
     }},
    {{"--format"}, true,
     "  --format F      write every output of --out-dir or beside its picture as\n"
     "                  F: bmp, png, jpg, webp, tif, heic or avif; EXT becomes F.\n",
     [](Parse& p, const QString& v) {
         p.o.format = parseFormat(v);
         return Next::Go;
     }},
    {{"--strip-metadata"}, false,
     // Too long a name for the column: its words begin on the next line, indented as far
     // as help2man wants such a line (20 columns).
     "  --strip-metadata\n"
     "                    write the pixels alone: no EXIF, XMP or IPTC (kept by\n"
     "                    default in JPEG, PNG, WebP, TIFF, HEIC and AVIF, with the\n"
     "                    orientation 1 and no thumbnail). The colour profile stays.\n",
     [](Parse& p, const QString&) {
         p.o.stripMetadata = true;
         return Next::Go;
     }},
    {{"--jobs", "-j"}, true,
     "  --jobs N        pictures rendered in parallel (the number of cores when\n"
     "                  left out; never more than the cores).\n",
     [](Parse& p, const QString& v) {
         // The upper bound here is only on what may be typed; checkTogether lowers the number to
         // the cores of the machine.
         if (!parseInt(v, 1, 1024, &p.o.jobs))
             throw UsageError{QStringLiteral("--jobs: '%1' is not a number from 1 to 1024").arg(v)};
         p.haveJobs = true;
         return Next::Go;
     }},
    {{"--memory"}, true,
     "  --memory SIZE   the memory the pictures being worked on may take at once,\n"
     "                  in bytes or with K, M, G or T (half of the physical memory\n"
     "                  when left out); big pictures then run fewer at a time.\n",
     [](Parse& p, const QString& v) {
         if (!parseSize(v, &p.o.memory))
             throw UsageError{QStringLiteral("--memory: '%1' is not a size such as 800M or 4G").arg(v)};
         return Next::Go;
     }},
    {{"--force", "-f"}, false,
     "  --force         replace existing outputs (an input is never replaced).\n",
     [](Parse& p, const QString&) {
         p.o.force = true;
         return Next::Go;
     }},
    {{"--quiet", "-q"}, false,
     "  --quiet         no progress line.\n",
     [](Parse& p, const QString&) {
         p.o.quiet = true;
         return Next::Go;
     }},
    {{"--help", "-h"}, false,
     "  --help          this text.\n",
     printHelp},
    {{"--version"}, false,
     "  --version       the program's version.\n",
     [](Parse&, const QString&) {
         // RUPELO_VERSION has to be a string literal, as it is joined to its neighbours at compile
         // time.
         terminal::writeOut(QByteArrayLiteral("rupelo-render " RUPELO_VERSION "\n"));
         return Next::Stop;
     }},
};

// Builds the whole text from the table, so a new row appears in --help by itself. kUsageLines ends
// with "Options:", which is why the rows must follow it directly.
Next printHelp(Parse&, const QString&)
{
    QByteArray text = kUsageLines;
    for (const Option& opt : kOptions)
        text += opt.help;
    text += kClosingLines;
    terminal::writeOut(text);
    return Next::Stop;
}

// Exact match only: no shortened names and no joined short options, so "--deg" and "-qf" are both
// unknown. The pointer is into kOptions and stays valid for the whole run.
const Option* optionNamed(const QString& name)
{
    for (const Option& opt : kOptions)
        for (const char* n : opt.names)
            if (name == QLatin1String(n))
                return &opt;
    return nullptr;
}

// An option's value: after '=' in --name=value, else the next argument.
QString takeValue(const QStringList& args, int& i, const QString& name)
{
    const QString a = args[i];
    // The first '=' ends the name, so a value may hold more of them: "--out=a=b.png" gives
    // "a=b.png". "--out=" gives an empty value, which the row itself refuses.
    const int eq = a.indexOf(QLatin1Char('='));
    if (a.startsWith(QLatin1String("--")) && eq > 0)
        return a.mid(eq + 1);
    if (i + 1 >= args.size())
        throw UsageError{QStringLiteral("%1 needs a value").arg(name)};
    // Moves the caller's index as well, so the loop in parseArgs doesn't read the value again as a
    // picture or an option. The argument is taken whatever it starts with, which lets "--degree
    // -50" work.
    return args[++i];
}

// What the options say together, once each has been read.
void checkTogether(Parse& p)
{
    // The first rule broken is the one reported, so the clashes between modes come before what is
    // missing. Changes p as well: the number of jobs is settled at the end.
    Options& o = p.o;
    if (p.haveRect && o.face)
        throw UsageError{QStringLiteral("--rect and --face do not go together: one says where the face is, "
                                        "the other finds it")};
    if (o.listFaces && (p.haveRect || o.face))
        throw UsageError{QStringLiteral("--list-faces renders nothing; it goes without %1")
                             .arg(p.haveRect ? QStringLiteral("--rect") : QStringLiteral("--face"))};
    if (o.format && !o.out.isEmpty())
        throw UsageError{QStringLiteral("-o names its format by its suffix; --format goes with --out-dir or the "
                                        "outputs beside the pictures")};
    if (o.listFaces && o.format)
        throw UsageError{QStringLiteral("--list-faces writes no picture; it goes without --format")};
    if (o.listFaces && (!o.out.isEmpty() || !o.outDir.isEmpty()))
        throw UsageError{QStringLiteral("--list-faces writes no picture; it goes without -o and --out-dir")};
    // Past this point exactly one of the three modes is set, the checks above having refused every
    // pair.
    if (!p.haveRect && !o.face && !o.listFaces)
        throw UsageError{QStringLiteral("--rect L,T,R,B is required (or --face, or --list-faces)")};
    if (o.pictures.isEmpty())
        throw UsageError{QStringLiteral("no PICTURE given")};
    if (!o.out.isEmpty() && !o.outDir.isEmpty())
        throw UsageError{QStringLiteral("-o and --out-dir do not go together")};
    if (!o.out.isEmpty() && o.pictures.size() > 1)
        throw UsageError{QStringLiteral("-o names one output, but %1 pictures were given; use --out-dir")
                             .arg(o.pictures.size())};
    // More workers than cores only take turns on them, with more pictures in memory.
    const int cores = std::max(1, QThread::idealThreadCount());
    // With 8 cores, --jobs 16 gives 8, --jobs 3 gives 3 and no --jobs gives 8. Never below 1, as
    // parseInt refuses 0 and cores is at least 1.
    o.jobs = p.haveJobs ? std::min(o.jobs, cores) : cores;
}

} // namespace

// Walks the arguments once, runs the row of each option as it is met, and checks the combination
// at the end. --help stops at once, so it needs no picture and nothing after it is looked at, but
// a wrong option before it is still an error.
std::optional<Options> parseArgs(const QStringList& args)
{
    Parse p;
    bool onlyPictures = false;
    for (int i = 1; i < args.size(); ++i) {
        const QString a = args[i];
        // A lone "-" counts as a picture's name. After "--" everything does, so a picture called
        // "-a.jpg" can be given.
        if (onlyPictures || !a.startsWith(QLatin1Char('-')) || a == QLatin1String("-")) {
            p.o.pictures << a;
            continue;
        }
        // "--rect=1,2,30,40" is looked up as "--rect". A short option isn't cut at '=', so
        // "-o=a.png" is looked up whole and matches no row.
        const QString name = a.startsWith(QLatin1String("--")) ? a.section(QLatin1Char('='), 0, 0) : a;
        if (name == QLatin1String("--")) {
            onlyPictures = true;
            continue;
        }
        const Option* opt = optionNamed(name);
        if (!opt)
            throw UsageError{QStringLiteral("unknown option '%1'").arg(a)};
        const QString value = opt->takesValue ? takeValue(args, i, name) : QString();
        if (opt->apply(p, value) == Next::Stop)
            return std::nullopt;
    }
    checkTogether(p);
    return p.o;
}

// Adds no line end of its own: the caller's text has to bring it, as usageError's does.
void printErr(const QString& s)
{
    // The way back from filename::fromNative, through which main passes each argument. The length
    // is given to fwrite, so the bytes need no terminator.
    const QByteArray b = filename::toNative(s);
    std::fwrite(b.constData(), 1, size_t(b.size()), stderr);
}

// main returns this status directly, before any run has started.
int usageError(const UsageError& e)
{
    printErr(QStringLiteral("rupelo-render: %1\nTry 'rupelo-render --help'.\n").arg(e.text));
    return kUsage;
}

} // namespace cli
