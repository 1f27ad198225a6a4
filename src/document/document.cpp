/*
 * Keeps a document's picture and details together with an undo and a redo history limited by a
 * byte budget. An edit is bracketed by beginEdit and endEdit, which stores the changed rectangle
 * as a patch, while replace stores the whole previous state. Undo and redo exchange a step's
 * contents with the live state, so the same step serves both directions as it moves between the
 * two stacks. bytes_ tracks the size of both stacks and has to change with them.
 */
#include "document/document.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// The result has four bytes per pixel in either format; exchange and endEdit depend on that for
// their row arithmetic.
QImage asWorkingPicture(const QImage& img)
{
    // A transparent picture stays so (not premultiplied: its pixels move as they are).
    QImage p = img.convertToFormat(img.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (p.isNull()) {
        p = QImage(1, 1, QImage::Format_RGB32);
        p.fill(Qt::white);
    }
    return p;
}

// Exchange the pixels of `patch` with those of `picture` under it (both RGB32).
void exchange(QImage& picture, QImage& patch, QPoint at)
{
    // The patch must lie wholly inside the picture, as nothing is clipped here.
    QImage shown = picture.copy(QRect(at, patch.size()));
    const qsizetype row = qsizetype(patch.width()) * 4;
    for (int y = 0; y < patch.height(); ++y)
        std::memcpy(picture.scanLine(at.y() + y) + qsizetype(at.x()) * 4, patch.constScanLine(y), size_t(row));
    patch = shown;
}

} // namespace

Document::Document() { reset({}); }

void Document::reset(DocumentState state)
{
    state.picture = asWorkingPicture(state.picture);
    state_ = std::move(state);
    undo_.clear();
    redo_.clear();
    bytes_ = 0;
    pending_.reset();
    groupDepth_ = 0;
    groupStart_ = 0;
    zoom = {};
}

void Document::replace(DocumentState next)
{
    // An open edit is compared with the current picture, so it must become its own step before
    // that picture is moved away.
    if (pending_)
        endEdit();
    next.picture = asWorkingPicture(next.picture);
    Step s;
    s.whole = std::move(state_);
    state_ = std::move(next);
    push(std::move(s));
}

void Document::beginEdit(QRect area)
{
    if (pending_)
        endEdit();
    area &= state_.picture.rect();
    // An empty area needs its own case: QImage::copy with a null rectangle copies the whole image.
    pending_ = Pending{area, area.isEmpty() ? QImage() : state_.picture.copy(area)};
}

// Returns the changed rectangle in picture coordinates, or an empty one when no step was recorded.
QRect Document::endEdit()
{
    if (!pending_)
        return {};
    const Pending p = std::move(*pending_);
    pending_.reset();
    if (p.area.isEmpty() || !state_.picture.rect().contains(p.area))
        return {};
    // The rectangle of the pixels that differ from before.
    int l = INT_MAX, t = INT_MAX, r = -1, b = -1;
    const int w = p.area.width();
    for (int y = 0; y < p.area.height(); ++y) {
        const QRgb* now = reinterpret_cast<const QRgb*>(state_.picture.constScanLine(p.area.top() + y)) + p.area.left();
        const QRgb* was = reinterpret_cast<const QRgb*>(p.before.constScanLine(y));
        if (std::memcmp(now, was, size_t(w) * 4) == 0)
            continue;
        // The row is known to differ, so both scans stop at a differing pixel without a bounds
        // check.
        int x0 = 0, x1 = w - 1;
        while (now[x0] == was[x0])
            ++x0;
        while (now[x1] == was[x1])
            --x1;
        l = std::min(l, x0);
        r = std::max(r, x1);
        t = std::min(t, y);
        b = y;
    }
    if (r < 0)
        return {};
    // With an area at (10,20) and changes in columns 2 to 5 of rows 1 to 3, this is 4 by 3 pixels,
    // and the patch lands at (12,21).
    const QRect inBefore(QPoint(l, t), QPoint(r, b));
    Step s;
    s.patches.push_back({p.area.topLeft() + inBefore.topLeft(), p.before.copy(inBefore)});
    push(std::move(s));
    return inBefore.translated(p.area.topLeft());
}

void Document::beginGroup()
{
    if (groupDepth_++ == 0)
        groupStart_ = undo_.size();
}

void Document::endGroup()
{
    if (groupDepth_ == 0 || --groupDepth_ > 0)
        return;
    // Undoing inside the group can leave fewer steps than there were at its start.
    groupStart_ = std::min(groupStart_, undo_.size());
    const bool allPatches = std::all_of(undo_.begin() + qsizetype(groupStart_), undo_.end(),
                                        [](const Step& s) { return !s.whole; });
    if (allPatches && undo_.size() - groupStart_ > 1) {
        Step merged;
        for (auto it = undo_.begin() + qsizetype(groupStart_); it != undo_.end(); ++it)
            for (Patch& p : it->patches)
                merged.patches.push_back(std::move(p));
        // Merging only moves patches, so the total in bytes_ stays right.
        merged.bytes = sizeOf(merged);
        undo_.erase(undo_.begin() + qsizetype(groupStart_), undo_.end());
        undo_.push_back(std::move(merged));
    }
    trim();
}

qint64 Document::sizeOf(const Step& s)
{
    qint64 n = 0;
    for (const Patch& p : s.patches)
        n += p.pixels.sizeInBytes();
    if (s.whole)
        n += s.whole->picture.sizeInBytes() + s.whole->metadata.bytes() + s.whole->title.size() * 2
             + s.whole->source.name.size();
    return n;
}

void Document::push(Step s)
{
    s.bytes = sizeOf(s);
    bytes_ += s.bytes;
    undo_.push_back(std::move(s));
    // Redo steps no longer fit the picture once a new step is made.
    for (const Step& r : redo_)
        bytes_ -= r.bytes;
    redo_.clear();
    // Within a group trimming waits for endGroup, after the merge.
    if (groupDepth_ == 0)
        trim();
}

Document::Stepped Document::swap(Step& s, bool forward)
{
    Stepped out;
    out.moved = true;
    if (s.whole) {
        std::swap(*s.whole, state_);
        out.whole = true;
        out.rect = state_.picture.rect();
    } else {
        const auto one = [&](Patch& p) {
            exchange(state_.picture, p.pixels, p.at);
            out.rect |= QRect(p.at, p.pixels.size());
        };
        // Patches may overlap, each holding the pixels from before its own edit, so undo runs last
        // to first.
        if (forward)
            std::for_each(s.patches.begin(), s.patches.end(), one);
        else
            std::for_each(s.patches.rbegin(), s.patches.rend(), one);
    }
    bytes_ -= s.bytes;
    // A swapped whole state can differ in size from the one it replaces.
    s.bytes = sizeOf(s);
    bytes_ += s.bytes;
    return out;
}

Document::Stepped Document::undo()
{
    if (pending_)
        endEdit();
    if (undo_.empty())
        return {};
    Step s = std::move(undo_.back());
    undo_.pop_back();
    const Stepped r = swap(s, false);
    redo_.push_back(std::move(s));
    trim();
    return r;
}

Document::Stepped Document::redo()
{
    // If the open edit changed anything, closing it empties redo_ and nothing is redone.
    if (pending_)
        endEdit();
    if (redo_.empty())
        return {};
    Step s = std::move(redo_.back());
    redo_.pop_back();
    const Stepped r = swap(s, true);
    undo_.push_back(std::move(s));
    trim();
    return r;
}

void Document::setHistoryBudget(qint64 bytes)
{
    budget_ = bytes;
    trim();
}

void Document::trim()
{
    // The step next to the picture shown (the next undo) always stays.
    while (bytes_ > budget_) {
        // Oldest undo steps go first: three of 40 bytes against a budget of 100 lose one, leaving
        // 80.
        if (undo_.size() > 1) {
            bytes_ -= undo_.front().bytes;
            undo_.pop_front();
            if (groupStart_ > 0)
                --groupStart_;
        } else if (!redo_.empty() && undo_.size() + redo_.size() > 1) {
            // The front of redo_ is the step furthest from the present picture.
            bytes_ -= redo_.front().bytes;
            redo_.pop_front();
        } else {
            break;
        }
    }
}
