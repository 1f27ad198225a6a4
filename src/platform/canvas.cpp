#include "platform/canvas.h"

#include <QColorSpace>
#include <QColorTransform>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <thread>

namespace viewmap {

qint64 Axis::first(qint64 v) const
{
    // Zoomed out, content pixel v averages the picture pixels x with cell(x) == v.
    return c < n ? ceilDiv(v * n, c) : floorDiv(v * n, c);
}

qint64 Axis::end(qint64 v) const { return c < n ? ceilDiv((v + 1) * n, c) : first(v) + 1; }

qint64 Axis::cell(qint64 x) const { return c < n ? floorDiv(x * c, n) : ceilDiv(x * c, n); }

qint64 Axis::cellEnd(qint64 x) const { return c < n ? cell(x) + 1 : ceilDiv((x + 1) * c, n); }

QSize fitted(QSize picture, QSize bound)
{
    const qint64 w = std::max(picture.width(), 1), h = std::max(picture.height(), 1);
    const qint64 bw = std::max(bound.width(), 1), bh = std::max(bound.height(), 1);
    if (w <= bw && h <= bh)
        return {int(w), int(h)};
    // One side at the bound, the other to the nearest pixel; of the two that fit, the larger.
    // Deciding by the exact ratios instead would let a side rounded down tip the choice the
    // other way when the result is fitted into itself (as the viewport it sizes is): the
    // picture would then miss the viewport's last column or row.
    const qint64 atWidth = std::max<qint64>(1, (h * bw * 2 + w) / (2 * w));  // height at width bw
    const qint64 atHeight = std::max<qint64>(1, (w * bh * 2 + h) / (2 * h)); // width at height bh
    const bool widthFits = atWidth <= bh, heightFits = atHeight <= bw;
    if (widthFits && (!heightFits || bw * atWidth >= atHeight * bh))
        return {int(bw), int(atWidth)};
    return {int(std::min(atHeight, bw)), int(bh)};
}

double zoomStep(QSize picture, QSize whole, double level, int direction)
{
    const double w = std::max(picture.width(), 1), h = std::max(picture.height(), 1);
    const double lowest = double(whole.width()) / w;
    // The size a level shows, as setZoom makes it.
    const auto shown = [&](double z) {
        if (z <= lowest * (1 + 1e-9))
            return whole;
        return QSize(int(std::max<qint64>(1, std::llround(w * z))), int(std::max<qint64>(1, std::llround(h * z))));
    };
    const QSize now = shown(level);
    const auto bigger = [](QSize a, QSize b) { return a.width() >= b.width() && a.height() >= b.height() && a != b; };
    if (direction > 0) {
        for (double s : zoomSteps)
            if (s > level * (1 + 1e-9) && bigger(shown(s), now))
                return s;
        return level;
    }
    for (auto it = std::rbegin(zoomSteps); it != std::rend(zoomSteps); ++it)
        if (*it < level * (1 - 1e-9) && bigger(now, shown(std::max(*it, lowest))))
            return std::max(*it, lowest);
    return bigger(now, shown(lowest)) ? lowest : level;
}

} // namespace viewmap

Canvas::Canvas(QWidget* parent) : QWidget(parent)
{
    own_ = QImage(1, 1, QImage::Format_RGB32);
    own_.fill(Qt::white);
    w_ = h_ = 1;
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
}

void Canvas::setPicture(const QImage& img)
{
    own_ = img.convertToFormat(img.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (own_.isNull()) {
        own_ = QImage(1, 1, QImage::Format_RGB32);
        own_.fill(Qt::white);
    }
    showPicture(&own_);
}

void Canvas::showPicture(QImage* picture)
{
    img_ = picture ? picture : &own_;
    if (img_ != &own_)
        own_ = QImage();
    bits_ = nullptr;
    const bool sameSize = w_ == img_->width() && h_ == img_->height();
    w_ = img_->width();
    h_ = img_->height();
    dirtyR_ = -1;
    bands_.clear();
    if (viewport_ && sameSize) {
        // The same view of the new pixels (undo).
        refreshView(rect());
        update();
        return;
    }
    leaveViewport();
}

void Canvas::pictureChanged(QRect changed)
{
    bits_ = nullptr;
    const QRect all(0, 0, int(w_), int(h_));
    changed = changed.isNull() ? all : changed & all;
    if (changed.isEmpty())
        return;
    if (scaled()) {
        const QRect r = widgetRectOf(changed.left(), changed.top(), changed.right(), changed.bottom());
        refreshView(r);
        update(r);
    } else {
        update(changed.translated(int(-ox_), int(-oy_)));
    }
}

void Canvas::leaveViewport()
{
    viewport_ = false;
    ax_ = {w_, w_};
    ay_ = {h_, h_};
    ox_ = oy_ = 0;
    view_ = QImage();
    layoutBars();
    resize(img_->size());
    update();
}

void Canvas::setViewport(QSize size)
{
    viewport_ = true;
    resize(size.expandedTo(QSize(1, 1)));
    const QSize c = viewmap::fitted(QSize(int(w_), int(h_)), QWidget::size());
    ox_ = oy_ = 0;
    level_ = double(c.width()) / double(w_);
    setContent(c.width(), c.height(), QPointF(-1, -1));
}

QSize Canvas::wholeView() const { return viewmap::fitted(QSize(int(w_), int(h_)), QWidget::size()); }

double Canvas::fitZoom() const { return double(wholeView().width()) / double(w_); }

void Canvas::setZoom(double z, QPointF anchor)
{
    // A picture shown whole at 100 % zooms within the widget it has.
    if (!viewport_)
        setViewport(QWidget::size());
    const QSize fit = viewmap::fitted(QSize(int(w_), int(h_)), QWidget::size());
    const double lowest = double(fit.width()) / double(w_);
    z = std::clamp(z, lowest, 16.0);
    level_ = z;
    if (z <= lowest * (1 + 1e-9)) {
        setContent(fit.width(), fit.height(), anchor);
        return;
    }
    setContent(std::max<qint64>(1, std::llround(double(w_) * z)), std::max<qint64>(1, std::llround(double(h_) * z)),
               anchor);
}

void Canvas::zoomIn(QPointF anchor)
{
    setZoom(viewmap::zoomStep(QSize(int(w_), int(h_)), wholeView(), zoomLevel(), +1), anchor);
}

void Canvas::zoomOut(QPointF anchor)
{
    setZoom(viewmap::zoomStep(QSize(int(w_), int(h_)), wholeView(), zoomLevel(), -1), anchor);
}

void Canvas::setContent(qint64 cw, qint64 ch, QPointF anchor)
{
    if (anchor.x() < 0 || anchor.y() < 0)
        anchor = QPointF(QWidget::width() / 2.0, QWidget::height() / 2.0);
    // The picture point under the anchor, in picture pixels with fractions.
    const double px = (anchor.x() + double(ox_)) * double(ax_.n) / double(ax_.c);
    const double py = (anchor.y() + double(oy_)) * double(ay_.n) / double(ay_.c);
    ax_ = {w_, cw};
    ay_ = {h_, ch};
    ox_ = std::llround(px * double(cw) / double(w_) - anchor.x());
    oy_ = std::llround(py * double(ch) / double(h_) - anchor.y());
    layoutBars();
    viewChanged();
}

void Canvas::scrollTo(QPoint offset)
{
    ox_ = offset.x();
    oy_ = offset.y();
    layoutBars();
    viewChanged();
}

void Canvas::layoutBars()
{
    if (!viewport_) {
        if (hbar_) hbar_->hide();
        if (vbar_) vbar_->hide();
        return;
    }
    if (!hbar_) {
        hbar_ = new QScrollBar(Qt::Horizontal, this);
        vbar_ = new QScrollBar(Qt::Vertical, this);
        for (QScrollBar* b : {hbar_, vbar_}) {
            // The canvas keeps its place in the tab order alone.
            b->setFocusPolicy(Qt::NoFocus);
            b->setCursor(Qt::ArrowCursor);
            connect(b, &QScrollBar::valueChanged, this, [this] {
                if (hbar_->value() != ox_ || vbar_->value() != oy_) {
                    ox_ = hbar_->value();
                    oy_ = vbar_->value();
                    viewChanged();
                }
            });
        }
    }
    const int W = QWidget::width(), H = QWidget::height();
    const int th = hbar_->sizeHint().height(), tv = vbar_->sizeHint().width();
    bool needH = ax_.c > W, needV = ay_.c > H;
    needH = needH || (needV && ax_.c > W - tv);
    needV = needV || (needH && ay_.c > H - th);
    const int vw = W - (needV ? tv : 0), vh = H - (needH ? th : 0);
    ox_ = std::clamp<qint64>(ox_, 0, std::max<qint64>(0, ax_.c - vw));
    oy_ = std::clamp<qint64>(oy_, 0, std::max<qint64>(0, ay_.c - vh));
    const QSignalBlocker bh(hbar_), bv(vbar_);
    hbar_->setVisible(needH);
    vbar_->setVisible(needV);
    if (needH) {
        hbar_->setGeometry(0, H - th, vw, th);
        hbar_->setRange(0, int(ax_.c - vw));
        hbar_->setPageStep(vw);
        hbar_->setSingleStep(std::max(1, vw / 20));
        hbar_->setValue(int(ox_));
    }
    if (needV) {
        vbar_->setGeometry(W - tv, 0, tv, vh);
        vbar_->setRange(0, int(ay_.c - vh));
        vbar_->setPageStep(vh);
        vbar_->setSingleStep(std::max(1, vh / 20));
        vbar_->setValue(int(oy_));
    }
}

void Canvas::viewChanged()
{
    if (scaled()) {
        if (view_.size() != QWidget::size())
            view_ = QImage(QWidget::size(), QImage::Format_RGB32);
        refreshView(rect());
        madeFor_ = viewFor();
    } else {
        view_ = QImage();
    }
    update();
}

void Canvas::resizeEvent(QResizeEvent*)
{
    if (viewport_) {
        layoutBars();
        // The window's first show delivers the size the canvas was given before it once
        // more: the view made for it then is the one to show.
        if (!view_.isNull() && viewFor() == madeFor_)
            return;
        viewChanged();
    }
}

QPoint Canvas::pictureAt(QPoint p) const
{
    if (!viewport_)
        return p;
    return {int(ax_.pick(p.x() + ox_)), int(ay_.pick(p.y() + oy_))};
}

QPoint Canvas::widgetAt(QPoint p) const
{
    if (!viewport_)
        return p;
    return {int(ax_.cell(p.x()) - ox_), int(ay_.cell(p.y()) - oy_)};
}

bool Canvas::onBands(qint64 x, qint64 y) const
{
    bool odd = false;
    for (const Band& b : bands_) {
        const bool row = (y == b.t || y == b.b) && x >= b.l && x <= b.r;
        const bool col = (x == b.l || x == b.r) && y > b.t && y < b.b;
        odd ^= row || col;
    }
    return odd;
}

QRect Canvas::widgetRectOf(qint64 l, qint64 t, qint64 r, qint64 b) const
{
    const QRect cells(QPoint(int(ax_.cell(l) - ox_), int(ay_.cell(t) - oy_)),
                      QPoint(int(ax_.cellEnd(r) - 1 - ox_), int(ay_.cellEnd(b) - 1 - oy_)));
    return cells & rect();
}

namespace {
// One picture row added to the columns' sums of red, green and blue: the loop a big picture's
// fitted view spends its time in, built so the compiler vectorises it (and once more for the
// processors with AVX2, chosen when the program starts).
__attribute__((target_clones("arch=x86-64-v3", "default"), optimize("O3")))
void addColumns(const QRgb* __restrict line, qint64 n, quint32* __restrict r, quint32* __restrict g, quint32* __restrict b)
{
    for (qint64 i = 0; i < n; ++i) {
        const QRgb p = line[i];
        r[i] += (p >> 16) & 0xffu;
        g[i] += (p >> 8) & 0xffu;
        b[i] += p & 0xffu;
    }
}

// The checkerboard under a transparent picture: squares of 8 picture pixels, light grey and
// white, counted from the picture's corner.
constexpr int kCheck = 8;
QRgb checker(qint64 x, qint64 y)
{
    return ((x / kCheck + y / kCheck) & 1) ? qRgb(204, 204, 204) : qRgb(255, 255, 255);
}
QImage checkerTile()
{
    QImage tile(2 * kCheck, 2 * kCheck, QImage::Format_RGB32);
    for (int y = 0; y < tile.height(); ++y)
        for (int x = 0; x < tile.width(); ++x)
            tile.setPixel(x, y, checker(x, y));
    return tile;
}

} // namespace

void Canvas::refreshView(QRect area)
{
    area &= rect();
    if (area.isEmpty() || view_.isNull())
        return;
    // Read without detaching: at start-up the reader's copy is still alive, and a detach
    // here would copy the whole picture only to show it.
    const QRgb* src = bits_ ? bits_ : reinterpret_cast<const QRgb*>(img_->constBits());
    const qsizetype stride = bits_ ? stride_ : img_->bytesPerLine() / 4;
    // Without bands, each row of cells adds up its picture rows column by column first (one
    // pass over the pixels, in the order they lie), then each cell its columns' sums: the
    // same sums as cell by cell, a fraction of the time on a big picture.
    qint64 xa = w_, xb = 0;
    if (bands_.empty())
        for (int wx = area.left(); wx <= area.right(); ++wx) {
            const qint64 vx = wx + ox_;
            if (vx < 0 || vx >= ax_.c)
                continue;
            xa = std::min(xa, ax_.first(vx));
            xb = std::max(xb, std::min(ax_.end(vx), w_));
        }
    // A transparent picture's cells are weighed by opacity over the checkerboard, pixel
    // by pixel; only an opaque one takes the columns' sums.
    const bool transparent = img_->hasAlphaChannel();
    const bool byColumns = !transparent && xa < xb;
    // The picture columns of each widget column of the area: the same for every row.
    std::vector<std::pair<qint64, qint64>> columns(size_t(area.width()));
    for (int wx = area.left(); wx <= area.right(); ++wx) {
        const qint64 vx = wx + ox_;
        columns[size_t(wx - area.left())] = {ax_.first(vx), std::min(ax_.end(vx), w_)};
    }
    // The bands' outlines in content pixels: shown inverted over the picture beneath them.
    struct Cells {
        qint64 l, t, r, b;
    };
    std::vector<Cells> outlines;
    for (const Band& b : bands_)
        outlines.push_back({ax_.cell(b.l), ay_.cell(b.t), ax_.cell(b.r), ay_.cell(b.b)});
    uchar* const viewBits = view_.bits();
    const qsizetype viewLine = view_.bytesPerLine();
    const auto rows = [&](int top, int bottom) {
        std::vector<quint32> sums(byColumns ? size_t(3 * (xb - xa)) : 0);
        for (int wy = top; wy <= bottom; ++wy) {
            QRgb* out = reinterpret_cast<QRgb*>(viewBits + wy * viewLine);
            const qint64 vy = wy + oy_;
            const qint64 y0 = ay_.first(vy), y1 = std::min(ay_.end(vy), h_);
            // Nothing to add up (no sums) when the area shows no column of the picture.
            const qint64 span = byColumns ? xb - xa : 0;
            quint32* sr = sums.data();
            quint32* sg = sr + span;
            quint32* sb = sg + span;
            const bool rowByColumns = byColumns && vy >= 0 && vy < ay_.c && y0 < y1;
            if (rowByColumns) {
                std::fill(sums.begin(), sums.end(), 0u);
                for (qint64 y = y0; y < y1; ++y)
                    addColumns(src + y * stride + xa, span, sr, sg, sb);
            }
            for (int wx = area.left(); wx <= area.right(); ++wx) {
                const qint64 vx = wx + ox_;
                const auto [x0, x1] = columns[size_t(wx - area.left())];
                if (vx < 0 || vy < 0 || vx >= ax_.c || vy >= ay_.c || x0 >= x1 || y0 >= y1) {
                    out[wx] = 0xFFFFFFFFu;
                    continue;
                }
                // The mean of the pixels the cell covers, as they are without the bands.
                quint64 r = 0, g = 0, bl = 0, a = 0;
                if (rowByColumns) {
                    for (qint64 x = x0; x < x1; ++x) {
                        r += sr[x - xa];
                        g += sg[x - xa];
                        bl += sb[x - xa];
                    }
                } else
                for (qint64 y = y0; y < y1; ++y) {
                    const QRgb* line = src + y * stride;
                    for (qint64 x = x0; x < x1; ++x) {
                        QRgb p = line[x];
                        if (!bands_.empty() && onBands(x, y))
                            p = ~p;
                        if (transparent) {
                            // Weighed by their opacity, over the checkerboard below.
                            const quint64 o = qAlpha(line[x]);
                            r += qRed(p) * o;
                            g += qGreen(p) * o;
                            bl += qBlue(p) * o;
                            a += o;
                        } else {
                            r += qRed(p);
                            g += qGreen(p);
                            bl += qBlue(p);
                        }
                    }
                }
                const quint64 n = quint64((x1 - x0) * (y1 - y0));
                QRgb p;
                if (transparent) {
                    const quint64 full = n * 255, back = qRed(checker(vx, vy)) * (full - a);
                    p = qRgb(int((r + back + full / 2) / full), int((g + back + full / 2) / full),
                             int((bl + back + full / 2) / full));
                } else {
                    p = qRgb(int((r + n / 2) / n), int((g + n / 2) / n), int((bl + n / 2) / n));
                }
                bool odd = false;
                for (const Cells& c : outlines) {
                    const bool row = (vy == c.t || vy == c.b) && vx >= c.l && vx <= c.r;
                    const bool col = (vx == c.l || vx == c.r) && vy > c.t && vy < c.b;
                    odd ^= row || col;
                }
                out[wx] = odd ? (0xFF000000u | (~p & 0xFFFFFFu)) : p;
            }
        }
    };
    // A whole view of a big picture (a fit, a zoom, a scroll) is made on several threads, a
    // band of rows each, as Qt's own smooth scaling does; what a tick or a drag repaints is
    // a few columns, made on this thread.
    const qint64 covered = byColumns ? (xb - xa) * (std::min(ay_.end(area.bottom() + oy_), h_) - ay_.first(area.top() + oy_)) : 0;
    const int threads = covered >= (qint64(4) << 20) && area.height() >= 64
        ? std::clamp(std::thread::hardware_concurrency() ? int(std::thread::hardware_concurrency()) : 1, 1, 8)
        : 1;
    if (threads == 1) {
        rows(area.top(), area.bottom());
        return;
    }
    std::vector<std::thread> pool;
    const int band = (area.height() + threads - 1) / threads;
    for (int t = 1; t < threads && area.top() + t * band <= area.bottom(); ++t)
        pool.emplace_back(rows, area.top() + t * band, std::min(area.bottom(), area.top() + (t + 1) * band - 1));
    rows(area.top(), std::min(area.bottom(), area.top() + band - 1));
    for (std::thread& th : pool)
        th.join();
}


QRgb* Canvas::fetchPixels() const
{
    // Detach now, once, so later writes never reach a copy someone took.
    bits_ = reinterpret_cast<QRgb*>(img_->bits());
    stride_ = img_->bytesPerLine() / 4;
    return bits_;
}

void Canvas::queueFlush()
{
    flushQueued_ = true;
    QTimer::singleShot(0, this, &Canvas::flushDirty);
}

void Canvas::flushDirty()
{
    flushQueued_ = false;
    if (dirtyR_ >= dirtyL_) {
        if (scaled()) {
            // Only the widget pixels that show the changed ones.
            const QRect r = widgetRectOf(dirtyL_, dirtyT_, dirtyR_, dirtyB_);
            refreshView(r);
            update(r);
        } else {
            update(QRect(QPoint(int(dirtyL_), int(dirtyT_)), QPoint(int(dirtyR_), int(dirtyB_)))
                       .translated(int(-ox_), int(-oy_)));
        }
    }
    dirtyR_ = -1;
}

void Canvas::box(int x1, int y1, int x2, int y2, QRgb colour)
{
    if (!scaled()) {
        forEachBoxPixel(x1, y1, x2, y2, [&](int x, int y) { writePixel(x, y, colour); });
        return;
    }
    // Scaled: the pixels change as at 100 %, but only the outline's widget pixels are
    // shown again, not the whole rectangle it spans; an inverted box is a rubber band.
    if (x1 == x2 && y1 == y2)
        return;
    QRgb* px = pixels();
    forEachBoxPixel(x1, y1, x2, y2, [&](int x, int y) {
        if (x >= 0 && y >= 0 && x < w_ && y < h_)
            drawPixel(px[y * stride_ + x], mode_, colour);
    });
    const Band band{std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)};
    if (mode_ == DrawMode::Invert) {
        const auto it = std::find(bands_.begin(), bands_.end(), band);
        if (it != bands_.end())
            bands_.erase(it);
        else
            bands_.push_back(band);
    }
    for (const QRect& side : {QRect(QPoint(band.l, band.t), QPoint(band.r, band.t)),
                              QRect(QPoint(band.l, band.b), QPoint(band.r, band.b)),
                              QRect(QPoint(band.l, band.t), QPoint(band.l, band.b)),
                              QRect(QPoint(band.r, band.t), QPoint(band.r, band.b))}) {
        const QRect r = widgetRectOf(side.left(), side.top(), side.right(), side.bottom());
        refreshView(r);
        update(r);
    }
}

bool Canvas::event(QEvent* e)
{
    // QWidget repaints the whole widget when its window is activated or deactivated (a
    // modal window opening or closing) if the palette's active and inactive colours differ.
    // The picture looks the same either way, and on a big one that repaint stalls the
    // render timer for longer than it can catch up: nothing to do here. The canvas has no
    // child widgets to pass the event on to.
    if (e->type() == QEvent::WindowActivate || e->type() == QEvent::WindowDeactivate)
        return true;
    return QWidget::event(e);
}

void Canvas::paintEvent(QPaintEvent* e)
{
    QPainter p(this);
    // One plain copy per rectangle of the region, each clipped to itself: over a region of
    // several rectangles QPainter fills and draws span by span, and hands tall spans to
    // Qt's thread pool, which the window's thread then waits for.
    const QImage& shown = scaled() ? view_ : *img_;
    const QPoint offset = scaled() ? QPoint() : QPoint(int(ox_), int(oy_));
    const QRect covered = QRect(-offset, shown.size());
    // A picture with a colour profile of its own is shown as sRGB, as other viewers show it;
    // only the part being painted is converted, its pixels stay as they are.
    const QColorSpace profile = img_->colorSpace();
    const bool managed = profile.isValid() && profile != QColorSpace(QColorSpace::SRgb);
    const QColorTransform toScreen = managed ? profile.transformationToColorSpace(QColorSpace::SRgb) : QColorTransform();
    for (const QRect& r : e->region()) {
        p.setClipRect(r);
        const QRect inside = r & covered;
        if (inside != r)
            p.fillRect(r, Qt::white);
        if (inside.isEmpty())
            continue;
        // A transparent picture over a neutral checkerboard, as image viewers show one (the
        // scaled view has it mixed in already).
        if (!scaled() && img_->hasAlphaChannel()) {
            QBrush checks(checkerTile());
            checks.setTransform(QTransform::fromTranslate(-double(offset.x()), -double(offset.y())));
            p.fillRect(inside, checks);
        }
        if (managed) {
            QImage piece = shown.copy(inside.translated(offset));
            piece.applyColorTransform(toScreen);
            p.drawImage(inside.topLeft(), piece);
        } else {
            p.drawImage(inside.topLeft(), shown, inside.translated(offset));
        }
    }
    // The square where the two scroll bars meet belongs to neither bar: filled as the bars'
    // background, not left showing the picture beneath.
    if (hbar_ && hbar_->isVisibleTo(this) && vbar_->isVisibleTo(this)) {
        const QRect corner(vbar_->x(), hbar_->y(), vbar_->width(), hbar_->height());
        p.setClipRegion(e->region());
        p.fillRect(corner, hbar_->palette().color(QPalette::Window));
    }
    // Painting may have shared the image for a while.
    bits_ = nullptr;
}

void Canvas::wheelEvent(QWheelEvent* e)
{
    if (!viewport_ && !(e->modifiers() & Qt::ControlModifier)) {
        e->ignore();
        return;
    }
    const QPoint d = e->angleDelta();
    if (e->modifiers() & Qt::ControlModifier) {
        const int direction = d.y() > 0 ? 1 : d.y() < 0 ? -1 : 0;
        if (direction && onZoomStep)
            onZoomStep(direction, e->position());
        else if (direction > 0)
            zoomIn(e->position());
        else if (direction < 0)
            zoomOut(e->position());
    } else {
        const bool across = (e->modifiers() & Qt::ShiftModifier) || d.x() != 0;
        const int step = across ? -(d.x() ? d.x() : d.y()) : -d.y();
        QPoint o = scrollOffset();
        (across ? o.rx() : o.ry()) += step * QWidget::height() / 8 / 120;
        scrollTo(o);
    }
    e->accept();
}

namespace {
// The picture pixel under the pointer. On a screen of two device pixels to a picture pixel
// the pointer can be half a pixel in, which is still that pixel; but Qt rounds a widget's
// mouse position to whole pixels, so that half a pixel in names the next one. The position
// in the window keeps its fractions: it is taken from there when it agrees with the rounded
// one (an event made up by a program may carry no window position of its own).
QPointF pixelUnder(const Canvas* w, const QMouseEvent* e)
{
    QPointF p = e->position();
    const QPointF exact = e->scenePosition() - QPointF(w->mapTo(w->window(), QPoint(0, 0)));
    if (std::abs(exact.x() - p.x()) <= 0.5 && std::abs(exact.y() - p.y()) <= 0.5)
        p = exact;
    const QPointF under(std::floor(p.x()), std::floor(p.y()));
    return QPointF(w->pictureAt(under.toPoint()));
}
} // namespace

QRect Canvas::shownArea() const
{
    const int W = QWidget::width(), H = QWidget::height();
    if (!viewport_)
        return QRect(0, 0, W, H);
    return QRect(0, 0, W - (vbar_ && vbar_->isVisibleTo(this) ? vbar_->width() : 0),
                 H - (hbar_ && hbar_->isVisibleTo(this) ? hbar_->height() : 0));
}

void Canvas::edgeStep()
{
    const QRect shown = shownArea();
    // Each step a sixth of how far out the pointer is, at least 2 and at most 80 pixels.
    auto along = [](int p, int lo, int hi) {
        const int out = p < lo ? p - lo : p > hi ? p - hi : 0;
        return out == 0 ? 0 : (out < 0 ? -1 : 1) * std::clamp(std::abs(out) / 6, 2, 80);
    };
    const QPoint step(along(edgePointer_.x(), shown.left(), shown.right()), along(edgePointer_.y(), shown.top(), shown.bottom()));
    if (!dragging_ || step.isNull()) {
        edgeTimer_->stop();
        return;
    }
    const QPoint before = scrollOffset();
    scrollTo(before + step);
    if (scrollOffset() != before && onMouseMove) {
        const QPoint p = pictureAt(edgePointer_);
        onMouseMove(float(p.x()), float(p.y()));
    }
}

void Canvas::mousePressEvent(QMouseEvent* e)
{
    // Zoomed in, the middle button drags the picture about.
    if (e->button() == Qt::MiddleButton && viewport_ && (hbar_->isVisibleTo(this) || vbar_->isVisibleTo(this))) {
        panFrom_ = e->position().toPoint();
        panOffset_ = scrollOffset();
        return;
    }
    // The square between the two scroll bars (the only part of the widget that is neither
    // picture nor bar) shows no pixel.
    if (const QPoint at = e->position().toPoint(); viewport_ && rect().contains(at) && !shownArea().contains(at)) {
        pressIgnored_ = true;
        return;
    }
    if (e->button() == Qt::LeftButton)
        dragging_ = true;
    const QPointF p = pixelUnder(this, e);
    if (onMouseDown) onMouseDown(float(p.x()), float(p.y()));
}

void Canvas::mouseMoveEvent(QMouseEvent* e)
{
    if (panFrom_.x() >= 0) {
        scrollTo(panOffset_ - (e->position().toPoint() - panFrom_));
        return;
    }
    if (pressIgnored_)
        return;
    const QPointF p = pixelUnder(this, e);
    if (onMouseMove) onMouseMove(float(p.x()), float(p.y()));
    // (A step already due when the pointer came back finds it inside and stops.)
    edgePointer_ = e->position().toPoint();
    if (dragging_ && viewport_ && !shownArea().contains(edgePointer_)) {
        if (!edgeTimer_) {
            edgeTimer_ = new QTimer(this);
            edgeTimer_->setInterval(30);
            connect(edgeTimer_, &QTimer::timeout, this, &Canvas::edgeStep);
        }
        if (!edgeTimer_->isActive())
            edgeTimer_->start();
    } else if (edgeTimer_) {
        edgeTimer_->stop();
    }
}

void Canvas::mouseReleaseEvent(QMouseEvent* e)
{
    if (panFrom_.x() >= 0) {
        if (e->button() == Qt::MiddleButton)
            panFrom_ = QPoint(-1, -1);
        return;
    }
    if (pressIgnored_) {
        if (!e->buttons())
            pressIgnored_ = false;
        return;
    }
    if (e->button() == Qt::LeftButton)
        dragging_ = false;
    if (edgeTimer_)
        edgeTimer_->stop();
    const QPointF p = pixelUnder(this, e);
    if (onMouseUp) onMouseUp(float(p.x()), float(p.y()));
}
