#pragma once
// The picture being worked on, apart from every widget: its pixels, where it came from, what
// it carries besides its pixels, the zoom the user chose for it, and the history of its
// changes. The main window feeds it every new picture; the canvas shows and draws on its
// pixels; save, copy, the face search and both kinds of undo read it.
#include <QByteArray>
#include <QImage>
#include <QRect>
#include <QString>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

// Where the picture came from: what 復活!! goes back to.
struct PictureSource {
    enum class Kind { None, File, Clipboard };
    Kind kind = Kind::None;
    // A file's name, its bytes exactly as they were given (relative names stay relative).
    QByteArray name;

    static PictureSource file(const QByteArray& name) { return {Kind::File, name}; }
    static PictureSource clipboard() { return {Kind::Clipboard, {}}; }
    bool operator==(const PictureSource&) const = default;
};

// What a photo carries besides its pixels, to be written again with them. The reader fills
// it where the file has it; empty means none.
struct PictureMetadata {
    QByteArray exif;
    QByteArray xmp;
    QByteArray iptc;
    // The colour profile (ICC) the pixels are in.
    QByteArray iccProfile;
    bool operator==(const PictureMetadata&) const = default;
    qint64 bytes() const { return exif.size() + xmp.size() + iptc.size() + iccProfile.size(); }
};

// Everything a new picture (open, paste, 復活!!) replaces at once.
struct DocumentState {
    QImage picture; // Format_RGB32 (Format_ARGB32 with transparency), as the canvas draws on it
    PictureSource source;
    // The name the window's caption gives the picture (a file opened by the dialog or a
    // drop); empty for none.
    QString title;
    PictureMetadata metadata;
};

// The zoom the user chose for this picture; until then the view is the one the window's
// fitting gave it.
struct ZoomState {
    bool chosen = false;
    double level = 1.0;
};

class Document {
public:
    Document();

    // The picture, to read or to copy. Whoever draws on pixels() may hold on to their
    // address: onShare (when set) is told first, so that it fetches them afresh and the next
    // write leaves a copy taken here as it was.
    const QImage& picture() const
    {
        if (onShare)
            onShare();
        return state_.picture;
    }
    std::function<void()> onShare;
    // The pixels to draw on in place (the canvas's renderer and rubber band). Whoever writes
    // here between beginEdit and endEdit makes one step.
    QImage* pixels() { return &state_.picture; }
    const PictureSource& source() const { return state_.source; }
    const QString& title() const { return state_.title; }
    const PictureMetadata& metadata() const { return state_.metadata; }
    void setMetadata(const PictureMetadata& m) { state_.metadata = m; }

    ZoomState zoom;

    // Start afresh on this state, with no history (the blank picture at start-up).
    void reset(DocumentState state);
    // A new picture: one step, back to everything as it was. The picture is converted to
    // Format_RGB32, or Format_ARGB32 when it has transparency.
    void replace(DocumentState next);

    // An edit in place (a rendering): `area` (picture pixels) is all it may change. At its
    // end, the step keeps only the rectangle that did change; nothing changed, no step.
    void beginEdit(QRect area);
    bool editing() const { return pending_.has_value(); }
    QRect endEdit();

    // The steps made between these two are one (Ctrl+F's faces). They nest.
    void beginGroup();
    void endGroup();

    // What a step back or forward changed: nothing, the rectangle, or the whole state.
    struct Stepped {
        bool moved = false;
        bool whole = false;
        QRect rect;
    };
    bool canUndo() const { return !undo_.empty(); }
    bool canRedo() const { return !redo_.empty(); }
    Stepped undo();
    Stepped redo();
    int undoSteps() const { return int(undo_.size()); }
    int redoSteps() const { return int(redo_.size()); }

    // What the history holds (the pixels and metadata of its steps; the picture shown is not
    // counted). Beyond the budget the steps farthest from the picture shown go first; the
    // one next to it always stays, so the last open or paste can be undone however big.
    qint64 historyBytes() const { return bytes_; }
    static constexpr qint64 defaultHistoryBudget = qint64(256) << 20;
    qint64 historyBudget() const { return budget_; }
    void setHistoryBudget(qint64 bytes);

private:
    // The pixels of one side of a rectangle: the side not shown.
    struct Patch {
        QPoint at;
        QImage pixels;
    };
    struct Step {
        std::vector<Patch> patches;        // applied in this order; taken back in reverse
        std::optional<DocumentState> whole; // the other whole state
        qint64 bytes = 0;
    };
    static qint64 sizeOf(const Step& s);
    // Swap the step's side with the picture's: after it the step holds the side that was shown.
    Stepped swap(Step& s, bool forward);
    void push(Step s);
    void trim();

    DocumentState state_;
    std::deque<Step> undo_; // back: the next to undo
    std::deque<Step> redo_; // back: the next to redo
    qint64 bytes_ = 0;
    qint64 budget_ = defaultHistoryBudget;
    struct Pending {
        QRect area;
        QImage before;
    };
    std::optional<Pending> pending_;
    int groupDepth_ = 0;
    size_t groupStart_ = 0;
};
