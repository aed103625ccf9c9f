// A device's share of a machine checkpoint, and the one list of kept fields
// every device writes for it.
//
// A device with state names its record type CheckpointData (with a defaulted
// operator==) and writes one state function beside its code:
//
//     template <class Self, class Record, class Io>
//     static void state(Self& device, Record& record, Io& io) {
//         io("DMAOR", device.dmaor, record.dmaor);
//         ...
//     }
//
// listing every field the checkpoint keeps, once. The same list saves the
// device into a record (Self const) and loads the record back (Self
// mutable), so neither direction can forget a field. io.key lists a field
// the record carries only to be checked (an identity, a generation): saved,
// never loaded. io.nested lists a sub-device with a state function of its
// own whose record is a field of this one, io.shared one whose record is
// held by a shared pointer. What no pair of fields says (pointers rebound
// after a load) is written by hand under `if constexpr (Io::saves)` or
// `if constexpr (Io::loads)`, after io.mark names the record field it fills. A third walk of the list, with neither
// flag set, checks that it names every byte of the record: a field added to
// the record and not to the list is reported by CheckpointPart::unlisted,
// which the machine test asks of every part.
//
// The device may add check_capture() const (refusals of a capture) and
// check_restore(const CheckpointData*) const (refusals of a restore, given
// null when the checkpoint holds no record of its kind), and a static
// checkpoint_size(const CheckpointData&) when the record keeps more than its
// own size allocated.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "runtime/types.h"

namespace quarl::mem {

template <class Device>
class StatePart;

namespace state_detail {

// Copies or moves `from` into `to`; arrays of either kind element by element.
template <class To, class From>
void transfer(To& to, From&& from) {
    using F = std::remove_cvref_t<From>;
    if constexpr (std::is_array_v<To> || std::is_array_v<F>) {
        static_assert(sizeof(To) == sizeof(F), "a kept array and its record differ in size");
        std::copy(std::begin(from), std::end(from), std::begin(to));
    } else {
        to = std::forward<From>(from);
    }
}

}  // namespace state_detail

// Saving: each device field into its record field.
struct StateSave {
    static constexpr bool saves = true;
    static constexpr bool loads = false;
    template <class Field, class Kept>
    void operator()(const char*, const Field& field, Kept& kept) {
        state_detail::transfer(kept, field);
    }
    template <class Field, class Kept>
    void key(const char*, const Field& field, Kept& kept) {
        state_detail::transfer(kept, field);
    }
    template <class Kept>
    void mark(const char*, const Kept&) {}
    template <class Sub, class Kept>
    void nested(const char*, const Sub& device, Kept& kept) {
        Sub::state(device, kept, *this);
    }
    template <class Sub, class Kept>
    void shared(const char*, const Sub& device, std::shared_ptr<const Kept>& kept) {
        kept = StatePart<Sub>::save_state(device);
    }
};

// Loading: each record field back into its device field, moved out of a
// staged copy (or copied, from a shared record).
struct StateLoad {
    static constexpr bool saves = false;
    static constexpr bool loads = true;
    template <class Field, class Kept>
    void operator()(const char*, Field& field, Kept& kept) {
        state_detail::transfer(field, std::move(kept));
    }
    template <class Field, class Kept>
    void key(const char*, const Field&, const Kept&) {}
    template <class Kept>
    void mark(const char*, const Kept&) {}
    template <class Sub, class Kept>
    void nested(const char*, Sub& device, Kept& kept) {
        Sub::state(device, kept, *this);
    }
    template <class Sub, class Kept>
    void shared(const char*, Sub& device, const std::shared_ptr<const Kept>& kept) {
        StatePart<Sub>::load_state(device, *kept);
    }
};

// Checking the list: which bytes of the record it names.
class StateCover {
public:
    static constexpr bool saves = false;
    static constexpr bool loads = false;

    template <class Record>
    explicit StateCover(const Record& record) : base_(reinterpret_cast<const char*>(&record)) {}

    template <class Field, class Kept>
    void operator()(const char* name, const Field&, const Kept& kept) {
        mark(name, kept);
    }
    template <class Field, class Kept>
    void key(const char* name, const Field&, const Kept& kept) {
        mark(name, kept);
    }
    template <class Kept>
    void mark(const char* name, const Kept& kept) {
        spans_.push_back({static_cast<std::size_t>(reinterpret_cast<const char*>(&kept) - base_), sizeof(Kept),
                          alignof(Kept), name});
    }
    template <class Sub, class Kept>
    void nested(const char* name, const Sub& device, const Kept& kept) {
        mark(name, kept);
        add_nested(name, StatePart<Sub>::unlisted_fields(device));
    }
    template <class Sub, class Kept>
    void shared(const char* name, const Sub& device, const std::shared_ptr<const Kept>& kept) {
        mark(name, kept);
        add_nested(name, StatePart<Sub>::unlisted_fields(device));
    }

    // What the marked fields leave out of a record of `size` bytes aligned to
    // `align`: one line per hole ("after DMAOR", "before SAR", "at the
    // end"), none when the fields tile it with no more than padding between.
    std::vector<std::string> holes(std::size_t size, std::size_t align) const {
        std::vector<Span> spans = spans_;
        std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.offset < b.offset; });
        std::vector<std::string> out;
        std::size_t end = 0;
        const char* last = nullptr;
        const auto round_up = [](std::size_t n, std::size_t a) { return (n + a - 1) / a * a; };
        for (const Span& s : spans) {
            if (s.offset < end) {
                out.push_back(std::string("overlap at ") + s.name);
            } else if (s.offset != round_up(end, s.align)) {
                out.push_back(last ? std::string("after ") + last : std::string("before ") + s.name);
            }
            end = std::max(end, s.offset + s.size);
            last = s.name;
        }
        if (round_up(end, align) != size) out.push_back(last ? std::string("after ") + last : "the whole record");
        out.insert(out.end(), nested_.begin(), nested_.end());
        return out;
    }

private:
    void add_nested(const char* name, const std::vector<std::string>& holes) {
        for (const std::string& hole : holes) nested_.push_back(std::string(name) + ": " + hole);
    }

    struct Span {
        std::size_t offset, size, align;
        const char* name;
    };
    const char* base_;
    std::vector<Span> spans_;
    std::vector<std::string> nested_;
};

// A record held inside another by a shared pointer, so that copies of the
// outer record share it; two are equal when their contents are.
template <class T>
struct Shared : std::shared_ptr<const T> {
    using std::shared_ptr<const T>::shared_ptr;
    Shared(std::shared_ptr<const T> p) : std::shared_ptr<const T>(std::move(p)) {}
    friend bool operator==(const Shared& a, const Shared& b) { return a.get() == b.get() || (a && b && *a == *b); }
};

// One part's record in a checkpoint: immutable once made, shared by every
// copy of the checkpoint (the raw one and its compressed form), and typed,
// so a part finds only a record of its own kind in its slot.
class PartRecord {
public:
    PartRecord() = default;
    template <class R>
    PartRecord(std::shared_ptr<const R> record, u64 bytes)
        : data_(std::move(record)), type_(&typeid(R)), bytes_(bytes) {}

    // The record when it is of type R, else null.
    template <class R>
    const R* get() const {
        return data_ && *type_ == typeid(R) ? static_cast<const R*>(data_.get()) : nullptr;
    }
    // The shared record itself, to tell a shared one from a copy.
    const void* address() const { return data_.get(); }
    // What the record keeps allocated, charged to every checkpoint holding it.
    u64 bytes() const { return bytes_; }

private:
    std::shared_ptr<const void> data_;
    const std::type_info* type_ = nullptr;
    u64 bytes_ = 0;
};

// A copy of a record that a restore makes while it checks, and later
// installs: the commits of a restore then allocate nothing and cannot fail.
struct StagedRecord {
    virtual ~StagedRecord() = default;
};

class CheckpointPart {
public:
    virtual ~CheckpointPart() = default;

    // What the machine test and a failed comparison call this part.
    virtual const char* name() const = 0;
    // The device's record; only reads. Throws the device's own refusals.
    virtual PartRecord save() const = 0;
    // Checks a record against the device and stages what commit installs;
    // changes nothing. Throws the device's own refusals.
    virtual std::unique_ptr<StagedRecord> prepare(const PartRecord& record) const = 0;
    // Installs what prepare staged; does not fail.
    virtual void commit(StagedRecord& staged) = 0;
    // Whether two records of this part hold the same state.
    virtual bool same(const PartRecord& a, const PartRecord& b) const = 0;
    // The record's fields the state function does not list; none when it
    // lists them all.
    virtual std::vector<std::string> unlisted() const = 0;
};

// The part of a device that follows the state-function convention above.
template <class Device>
class StatePart final : public CheckpointPart {
public:
    using Record = typename Device::CheckpointData;

    StatePart(const char* name, Device& device) : name_(name), device_(&device) {}

    const char* name() const override { return name_; }

    PartRecord save() const override {
        std::shared_ptr<const Record> record = save_state(*device_);
        const u64 bytes = size_of(*record);
        return PartRecord(std::move(record), bytes);
    }

    std::unique_ptr<StagedRecord> prepare(const PartRecord& record) const override {
        const Record* r = record.get<Record>();
        check_restore(*device_, r);
        // Only a device with its own check can meet a slot without a record
        // of its kind; for the others it is another machine's checkpoint.
        if (!r) throw std::invalid_argument("machine checkpoint ownership mismatch");
        return std::make_unique<Staged>(*r);
    }

    void commit(StagedRecord& staged) override { load_state(*device_, static_cast<Staged&>(staged).record); }

    bool same(const PartRecord& a, const PartRecord& b) const override {
        const Record* x = a.get<Record>();
        const Record* y = b.get<Record>();
        return x && y && *x == *y;
    }

    std::vector<std::string> unlisted() const override { return unlisted_fields(*device_); }

    // The pieces a device's own checkpoint functions are made of.
    static void check_capture(const Device& device) {
        if constexpr (requires { device.check_capture(); }) device.check_capture();
    }
    static void check_restore(const Device& device, const Record* record) {
        if constexpr (requires { device.check_restore(record); }) device.check_restore(record);
    }
    static std::shared_ptr<const Record> save_state(const Device& device) {
        check_capture(device);
        auto record = std::make_shared<Record>();
        StateSave io;
        Device::state(device, *record, io);
        return record;
    }
    // From a staged copy (moved out) or a shared record (copied).
    template <class R>
    static void load_state(Device& device, R& staged) {
        StateLoad io;
        Device::state(device, staged, io);
    }
    static u64 size_of(const Record& record) {
        if constexpr (requires { Device::checkpoint_size(record); })
            return Device::checkpoint_size(record);
        else
            return sizeof(Record);
    }
    static std::vector<std::string> unlisted_fields(const Device& device) {
        Record record{};
        StateCover io(record);
        Device::state(device, record, io);
        return io.holes(sizeof(Record), alignof(Record));
    }

private:
    struct Staged final : StagedRecord {
        explicit Staged(const Record& r) : record(r) {}
        Record record;
    };

    const char* name_;
    Device* device_;
};

template <class Device>
std::unique_ptr<CheckpointPart> make_state_part(const char* name, Device& device) {
    return std::make_unique<StatePart<Device>>(name, device);
}

}  // namespace quarl::mem
