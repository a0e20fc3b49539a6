#pragma once
// The friction anchors of one kind of contact (pairs, floor vertices): those in force at the
// start of the current step and those of the last committed frame, kept apart. A frame that
// is run again (in parts) starts from the committed ones, each part from those its previous
// part left, and the frame is committed with those its last step left.

namespace tolv {

template <typename Anchors> struct FrictionAnchorStore {
    Anchors committed, step;
    // The step starts from the committed anchors (each try of a frame).
    void restore() { step = committed; }
    // The frame is committed with the anchors its last step left.
    void commit() { committed = step; }
    // No contact carries anything.
    void clear() {
        committed = Anchors{};
        step = Anchors{};
    }
};

}  // namespace tolv
