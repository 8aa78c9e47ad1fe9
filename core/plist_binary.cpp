// Binary property lists. The file is taken into memory whole and decoded from there; reference cycles, nesting,
// counts and the total expansion of shared objects are bounded, so hostile files fail instead of exhausting memory.
#include "core/plist_binary.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/check.h"
#include "core/clocks.h"
#include "core/log.h"
#include "core/strw.h"

namespace {

// The two version digits are part of the comparison, so a list of another version is refused at
// once.
constexpr uint8_t kHeader[8] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
constexpr size_t kTrailerSize = 32;
// Seconds from 1970-01-01 to 2001-01-01, the epoch of property-list dates.
constexpr double kDateEpoch = 978307200.0;
// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr double kFirstDate = -62135596800.0;
// The limit is a whole second, so a time half a second after it is already out of range.
constexpr double kLastDate = 253402300799.0;
// Counts must stay below 2^31. That also keeps count times unit size far from overflow in Count,
// where the unit is at most 16 bytes.
constexpr uint64_t kMaxCount = 0x80000000u;

PlistBinary *Checked(PlistBinary *plist) {
    CHECK_POINTER(plist);
    CHECK_TAG(plist, PLIST_BINARY_TAG, plist->tag);
    return plist;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
    // The year is taken to start in March, which puts the leap day at its very end. January and
    // February therefore belong to the year before.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first to round down to the
    // right 400-year era.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // March counts as month 0 and February as 11. (153 * m + 2) / 5 gives the days before month m:
    // 31 for April (m = 1), 61 for May (m = 2).
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01 the year becomes 1969, era 4, year of era 369, day of year 306 and day of era
    // 135080; 4 * 146097 + 135080 - 719468 is 0.
    return era * 146097 + dayOfEra - 719468;
}

// Runs DaysFromCivil backwards with the same March-based year. Day -1 becomes 719467: era 4, day
// of era 135079, year of era 369, day of year 305, mp 9, which gives 1969-12-31.
void CivilFromDays(int64_t days, int64_t *year, int64_t *month, int64_t *day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    // The leap days gathered so far are taken out before dividing by 365; without that, late days
    // of an era would land in the following year.
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    *day = dayOfYear - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = yearOfEra + era * 400 + (*month <= 2 ? 1 : 0);
}

// Pads with zeros on the left, so 7 in two digits gives "07". A wider value is not cut. Callers
// pass values that are not negative, since the padding would come before a minus sign.
void AppendNumber(std::string &out, int64_t value, int digits) {
    char text[24];
    auto [end, ec] = std::to_chars(text, text + sizeof(text), value);
    (void)ec;
    for (int pad = digits - (int)(end - text); pad > 0; --pad)
        out += '0';
    out.append(text, end);
}

// The text of a Float64 item that reads back to the same double.
std::string PreciseText(double value) {
    char text[40];
    auto [end, ec] = std::to_chars(text, text + sizeof(text), value);
    (void)ec;
    return std::string(text, end);
}

// Runs the operation with attribute mode off when the key starts with '#' or '.', so that such a
// key from the file is taken as plain text, then turns the mode on again. Other keys, and
// dictionaries not in that mode, are left alone.
template <typename Operation> void WithLiteralKey(Dictionary *dict, const char *key, Operation operation) {
    const bool literal = key != nullptr && (key[0] == '#' || key[0] == '.') && Dictionary_GetAttributeMode(dict);
    if (literal)
        Dictionary_SetAttributeMode(dict, false);
    operation();
    if (literal)
        Dictionary_SetAttributeMode(dict, true);
}

// Decodes one buffer in a single Run. Run checks the header and trailer, then Fill turns the top
// object into an item and recurses through Container into Elements or Entries. The range checks
// made in Run and Count are what let the later reads go without their own. The plist and the bytes
// are borrowed and must outlive the decoder.
class Decoder {
public:
    Decoder(PlistBinary *plist, const uint8_t *data, size_t size) : plist_(plist), data_(data), size_(size) {}

    bool Run() {
        // The size is tested first so that the comparison does not read past a short or empty
        // buffer.
        if (size_ < sizeof(kHeader) || memcmp(data_, kHeader, sizeof(kHeader)) != 0) {
            ObjectLog_Print(&plist_->log, LOG_LEVEL_ERROR, 0, "Invalid or unsupported binary plist");
            return false;
        }
        // Header and trailer together take 40 bytes, and a shorter file would make the subtraction
        // below wrap. The logged error is 0 because no stream call failed.
        if (size_ < sizeof(kHeader) + kTrailerSize) {
            ObjectLog_Print(&plist_->log, LOG_LEVEL_ERROR, 0, "Invalid stream [LE:{}]", 0);
            return false;
        }
        // From here on end_, the first byte of the trailer, is the limit for objects and the
        // offset table.
        end_ = size_ - kTrailerSize;
        const uint8_t *trailer = data_ + end_;
        offsetSize_ = trailer[6];
        referenceSize_ = trailer[7];
        objectCount_ = BigEndian(trailer + 8, 8);
        top_ = BigEndian(trailer + 16, 8);
        tableOffset_ = BigEndian(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || referenceSize_ < 1 || referenceSize_ > 8)
            return Fail("Invalid offset or reference size ({}, {})", offsetSize_, referenceSize_);
        // Dividing the room left by the entry size avoids the overflow that multiplying a huge
        // count could cause. With the trailer at 68, the table at 60 and one-byte offsets, at most
        // 8 objects pass. The sizes must be checked before this, or a zero would be the divisor.
        if (tableOffset_ < sizeof(kHeader) || tableOffset_ > end_ || objectCount_ > (end_ - tableOffset_) / offsetSize_)
            return Fail("Invalid offset table ({} objects at {})", objectCount_, tableOffset_);
        if (top_ >= objectCount_)
            return Fail("Invalid top object ({} of {})", top_, objectCount_);
        // One flag per object. The count has just been bounded by the size of the table, so the
        // file's own size limits this allocation.
        active_.assign((size_t)objectCount_, 0);
        // Shared objects may be referenced many times; their copies may not grow past a multiple of the file.
        itemBudget_ = (uint64_t)size_ * 16 + 1024;
        // A file of 100 bytes may expand to 2624 items and 1050176 bytes of text and data. The
        // fixed parts leave small files room for ordinary sharing.
        byteBudget_ = (uint64_t)size_ * 16 + (1u << 20);

        Dictionary *dict = plist_->dictionary;
        DictionaryItem *root = nullptr;
        // The top object gets an item without a key. Items are added as they are decoded and not
        // taken out again here, so a failed parse can leave a partial tree in the Dictionary.
        Dictionary_InsertItem(dict, nullptr, nullptr, &root);
        return Fill(dict, root, top_, 0);
    }

private:
    // Logs and returns false, so that a check can fail in one return statement.
    template <typename... Args> bool Fail(fmt::format_string<Args...> format, Args &&...args) {
        ObjectLog_Print(&plist_->log, LOG_LEVEL_ERROR, 0, format, std::forward<Args>(args)...);
        return false;
    }

    // Builds the value from the most significant byte down, whatever the host's byte order: 0x01
    // 0x02 gives 258. The width must be 8 or less, and the caller must have checked the range.
    static uint64_t BigEndian(const uint8_t *bytes, size_t width) {
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i)
            value = (value << 8) | bytes[i];
        return value;
    }

    // True when width bytes at the position lie before the trailer.
    bool Fits(uint64_t position, uint64_t width) const { return position <= end_ && width <= end_ - position; }

    // The index must be below objectCount_, which Run ensures for the top object and Reference for
    // the others; the table entry then lies inside the file.
    bool ObjectPosition(uint64_t index, uint64_t *position) {
        const uint64_t entry = tableOffset_ + index * offsetSize_;
        const uint64_t offset = BigEndian(data_ + entry, offsetSize_);
        // An accepted offset points between header and trailer, so the marker byte there can be
        // read without another check.
        if (offset < sizeof(kHeader) || offset >= end_)
            return Fail("Invalid object offset ({} for object {})", offset, index);
        *position = offset;
        return true;
    }

    // The count of a data, string or container object: the marker's low nibble or, for 15, an integer object.
    bool Count(uint8_t marker, uint64_t *position, uint64_t unit, uint64_t *count) {
        // The position comes in just past the marker and leaves at the first payload byte. For the
        // bytes 0x5F 0x10 0x20 the nibble is 15, the integer marker gives a width of one byte, the
        // count is 32 and the position moves on by 2.
        uint64_t value = marker & 0x0F;
        if (value == 0x0F) {
            if (!Fits(*position, 1))
                return Fail("Value length is beyond the end of the data ({})", *position);
            const uint8_t intMarker = data_[*position];
            const uint32_t power = intMarker & 0x0F;
            // The length must be an integer object of 1, 2, 4 or 8 bytes, which BigEndian can
            // hold.
            if ((intMarker >> 4) != 0x1 || power > 3)
                return Fail("Invalid integer length ({})", power);
            const uint64_t width = uint64_t(1) << power;
            if (!Fits(*position + 1, width))
                return Fail("Value length is beyond the end of the data ({})", *position);
            value = BigEndian(data_ + *position + 1, width);
            *position += 1 + width;
        }
        // This limit comes before the multiplication below, which could otherwise wrap and let a
        // huge count pass.
        if (value >= kMaxCount)
            return Fail("Value length is too huge ({})", value);
        // Covers the whole payload, so callers read their bytes or references without testing
        // again.
        if (!Fits(*position, value * unit))
            return Fail("Value length is beyond the end of the data ({})", value);
        *count = value;
        return true;
    }

    // Charges each copy, not each object, so a long string referenced a thousand times is paid for
    // a thousand times. The test comes first because the unsigned budget would wrap below zero.
    bool Spend(uint64_t bytes) {
        if (bytes > byteBudget_)
            return Fail("Plist expands beyond its size limit ({} bytes)", size_);
        byteBudget_ -= bytes;
        return true;
    }

    bool Reference(uint64_t position, uint64_t *index) {
        *index = BigEndian(data_ + position, referenceSize_);
        // ObjectPosition and the active_ flags rely on this bound. The reference bytes themselves
        // were covered by Count.
        if (*index >= objectCount_)
            return Fail("Invalid object reference ({} of {})", *index, objectCount_);
        return true;
    }

    // The text of a string object (a dict key); a key is a terminated text, so one holding a NUL fails.
    bool Text(uint64_t index, std::string *out) {
        if (!StringObject(index, out))
            return false;
        // Entries passes the key on as a C string, so a key such as "a", NUL, "b" would be cut to
        // "a" and could clash with a real "a".
        if (out->find('\0') != std::string::npos)
            return Fail("Dictionary key holds a NUL character (object {})", index);
        return true;
    }

    bool StringObject(uint64_t index, std::string *out) {
        uint64_t position = 0;
        if (!ObjectPosition(index, &position))
            return false;
        // The position moves past the marker, where Count expects it.
        const uint8_t marker = data_[position++];
        uint64_t count = 0;
        switch (marker >> 4) {
        case 0x5:
            if (!Count(marker, &position, 1, &count) || !Spend(count))
                return false;
            out->assign(reinterpret_cast<const char *>(data_ + position), (size_t)count);
            return true;
        case 0x6: {
            // The count is in UTF-16 units of two bytes: marker 0x63 means 3 units, so 6 bytes are
            // checked and charged.
            if (!Count(marker, &position, 2, &count) || !Spend(count * 2))
                return false;
            std::u16string units((size_t)count, u'\0');
            // Copied rather than read in place because the data may start at an odd address. The
            // units stay big-endian until the conversion.
            memcpy(units.data(), data_ + position, (size_t)count * 2);
            *out = StrW_Utf16BeToUtf8(std::move(units));
            return true;
        }
        default:
            return Fail("Dictionary key is not a string (object {} type 0x{:02x})", index, marker);
        }
    }

    // Fills an item that the caller has already added. The top object has depth 0 and each
    // container adds one, which bounds the recursion even when no object refers back to itself.
    bool Fill(Dictionary *dict, DictionaryItem *item, uint64_t index, int32_t depth) {
        if (depth > PLIST_BINARY_MAX_DEPTH)
            return Fail("Objects nested too deeply ({})", depth);
        // Each call uses up one item, shared objects included. Without this, a chain of 20 lists
        // that each name the next one twice would grow to 1048575 items from a tiny file.
        if (itemBudget_ == 0)
            return Fail("Plist expands beyond its size limit ({} bytes)", size_);
        --itemBudget_;
        uint64_t position = 0;
        if (!ObjectPosition(index, &position))
            return false;
        const uint8_t marker = data_[position++];
        const uint32_t info = marker & 0x0F;
        // The high nibble selects the type. The low nibble holds a static value, a size exponent
        // or a count, depending on that type.
        switch (marker >> 4) {
        case 0x0:
            if (marker == 0x00) {
                Dictionary_SetItemType(dict, item, DictionaryType_Null);
                return true;
            }
            if (marker == 0x08 || marker == 0x09) {
                Dictionary_SetItemType(dict, item, DictionaryType_Boolean);
                Dictionary_SetItemBoolean(dict, item, marker == 0x09);
                return true;
            }
            return Fail("Unknown plist static type ({})", marker);
        case 0x1: {
            // The width is 2^info, so 1, 2, 4 or 8 bytes; wider integers do not fit the Int64 item
            // and fail.
            if (info > 3)
                return Fail("Invalid integer length ({})", info);
            const uint64_t width = uint64_t(1) << info;
            if (!Fits(position, width))
                return Fail("Value length is beyond the end of the data ({})", width);
            const uint64_t raw = BigEndian(data_ + position, width);
            Dictionary_SetItemType(dict, item, DictionaryType_Int64);
            // Shorter values are zero-extended and only the full width can be negative: one byte
            // 0xFF gives 255, eight of them give -1.
            Dictionary_SetItemInt64(dict, item, (int64_t)raw);
            return true;
        }
        case 0x2:
        case 0x3: {
            const bool date = (marker >> 4) == 0x3;
            // An exponent of 3 means 2^3 = 8 bytes, the size of a double. Other widths fail, for
            // dates as for floats.
            if (info != 3)
                return date ? Fail("Invalid date length ({})", info) : Fail("Invalid float length ({})", info);
            if (!Fits(position, 8))
                return Fail("Value length is beyond the end of the data ({})", 8);
            const uint64_t bits = BigEndian(data_ + position, 8);
            double value = 0;
            // The bits were put together as an integer, so copying them gives the right double on
            // any host byte order.
            memcpy(&value, &bits, sizeof(value));
            if (!date) {
                // Stored as text so that the item keeps all the digits needed to get the same
                // double back.
                std::string text = PreciseText(value);
                Dictionary_SetItemType(dict, item, DictionaryType_Float64);
                Dictionary_SetItemValue(dict, item, text.data(), text.size());
                return true;
            }
            std::string text;
            // The stored number counts seconds from 2001, so the epoch is added to count from
            // 1970; a stored -978307200 becomes 0. NaN, infinities and years outside 1 to 9999
            // fail here.
            if (!PlistDate_Format(value + kDateEpoch, &text))
                return Fail("Invalid date ({})", value);
            Dictionary_SetItemType(dict, item, DictionaryType_String);
            Dictionary_SetItemValue(dict, item, text.data(), text.size());
            return true;
        }
        case 0x4: {
            uint64_t count = 0;
            // Data is kept as raw bytes with an explicit length under the Unknown type, so zero
            // bytes in it count as content.
            if (!Count(marker, &position, 1, &count) || !Spend(count))
                return false;
            Dictionary_SetItemType(dict, item, DictionaryType_Unknown);
            Dictionary_SetItemValue(dict, item, reinterpret_cast<const char *>(data_ + position), (size_t)count);
            return true;
        }
        case 0x5:
        case 0x6: {
            std::string text;
            if (!Text(index, &text))
                return false;
            Dictionary_SetItemType(dict, item, DictionaryType_String);
            Dictionary_SetItemValue(dict, item, text.data(), text.size());
            return true;
        }
        case 0xA:
            // The index goes along because the cycle flags are kept per object.
            return Container(dict, item, index, marker, position, depth, false);
        case 0xD:
            return Container(dict, item, index, marker, position, depth, true);
        default:
            return Fail("Unsupported plist object type (0x{:02x})", marker);
        }
    }

    bool Container(Dictionary *dict, DictionaryItem *item, uint64_t index, uint8_t marker, uint64_t position,
                   int32_t depth, bool isDict) {
        uint64_t count = 0;
        // A dict entry takes two references, one for the key and one for the value: 5 entries with
        // two-byte references need 20 bytes, a list of 5 needs 10.
        if (!Count(marker, &position, isDict ? 2u * referenceSize_ : referenceSize_, &count))
            return false;
        // The flag is set only while the container is being filled, so a list that reaches itself
        // through its children fails, while two siblings may share the same object.
        if (active_[(size_t)index] != 0)
            return Fail("Object reference cycle ({})", index);
        Dictionary_SetItemType(dict, item, isDict ? DictionaryType_Dictionary : DictionaryType_List);
        Dictionary *child = nullptr;
        // The child is fetched after the item has been given a container type, since the entries
        // go into that child.
        Dictionary_GetItemChild(dict, item, &child);
        active_[(size_t)index] = 1;
        bool ok = isDict ? Entries(child, position, count, depth) : Elements(child, position, count, depth);
        // Cleared on success as on failure, so that the object can be used again in another place.
        active_[(size_t)index] = 0;
        return ok;
    }

    bool Elements(Dictionary *child, uint64_t position, uint64_t count, int32_t depth) {
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t reference = 0;
            if (!Reference(position + i * referenceSize_, &reference))
                return false;
            // The entry is added before it is filled, which keeps the list in the file's order.
            DictionaryItem *entry = nullptr;
            Dictionary_AddItem(child, nullptr, &entry);
            if (!Fill(child, entry, reference, depth + 1))
                return false;
        }
        return true;
    }

    // Collects all the keys before adding anything, so a bad key or reference fails the dict while
    // its child is still untouched.
    bool Entries(Dictionary *child, uint64_t position, uint64_t count, int32_t depth) {
        struct Entry {
            std::string key;
            uint64_t value;
        };
        std::vector<Entry> entries;
        // Count has checked that the references fit in the file, so the file's size bounds this
        // reservation.
        entries.reserve((size_t)count);
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t keyReference = 0;
            uint64_t valueReference = 0;
            // The key references come first as one block, then the value references. With 3
            // entries and one-byte references, entry 1 has its key at position + 1 and its value
            // at position + 4.
            if (!Reference(position + i * referenceSize_, &keyReference) ||
                !Reference(position + (count + i) * referenceSize_, &valueReference))
                return false;
            Entry entry;
            if (!Text(keyReference, &entry.key))
                return false;
            entry.value = valueReference;
            entries.push_back(std::move(entry));
        }
        // Sorting brings equal keys together, and stability keeps them in file order, so the first
        // one wins: a=1, b=2, a=3 gives a=1, b=2. Items are thus added in byte order of their
        // keys, not in file order.
        std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.key < b.key; });
        const std::string *previous = nullptr;
        for (const Entry &entry : entries) {
            if (previous != nullptr && *previous == entry.key)
                continue;
            // Points into the vector, which no longer changes at this stage.
            previous = &entry.key;
            DictionaryItem *added = nullptr;
            // Only the adding is wrapped, so attribute mode is back on before Fill works on the
            // value.
            WithLiteralKey(child, entry.key.c_str(), [&] { Dictionary_AddItem(child, entry.key.c_str(), &added); });
            if (!Fill(child, added, entry.value, depth + 1))
                return false;
        }
        return true;
    }

    PlistBinary *plist_;
    const uint8_t *data_;
    size_t size_;
    // Offset of the trailer; object data and the offset table must end at or before it.
    uint64_t end_ = 0;
    uint32_t offsetSize_ = 0;
    uint32_t referenceSize_ = 0;
    uint64_t objectCount_ = 0;
    uint64_t top_ = 0;
    uint64_t tableOffset_ = 0;
    // Both budgets only shrink during a run and are shared by the whole tree.
    uint64_t itemBudget_ = 0;
    uint64_t byteBudget_ = 0;
    std::vector<uint8_t> active_;
};

// The bytes from the stream's position to its end; false when the stream fails or is too large.
bool ReadAll(Stream *stream, std::vector<uint8_t> *out) {
    int64_t size = 0;
    int64_t position = 0;
    // -1 stands for an unknown length: the loop then reads until the stream gives no more. A known
    // length counts down to 0, and nothing is read when it is 0 from the start.
    int64_t remaining = -1;
    if (Stream_GetSize(stream, &size) && Stream_Tell(stream, &position) && position <= size)
        remaining = size - position;
    if (remaining > PLIST_BINARY_MAX_SIZE)
        return false;
    if (remaining >= 0)
        out->reserve((size_t)remaining);
    uint8_t block[16384];
    while (remaining != 0) {
        int32_t want = (int32_t)(remaining < 0 ? (int64_t)sizeof(block) : std::min<int64_t>(remaining, sizeof(block)));
        int32_t got = Stream_Read(stream, block, want);
        // An early end is a failure when the length was known. When it was not, this is the normal
        // end, unless the stream reports an error.
        if (got <= 0)
            return remaining < 0 && !Stream_HasError(stream);
        out->insert(out->end(), block, block + got);
        if (remaining > 0)
            remaining -= got;
        // Needed for streams of unknown length, which the test before the loop could not judge.
        if ((int64_t)out->size() > PLIST_BINARY_MAX_SIZE)
            return false;
    }
    return !Stream_HasError(stream);
}

} // namespace

PlistBinary *PlistBinary_Init(PlistBinary *plist, const ObjectLog *parent, Dictionary *dictionary) {
    CHECK_POINTER(plist);
    *plist = PlistBinary{};
    plist->tag = PLIST_BINARY_TAG;
    ObjectLog_Init(&plist->log, "PlistBinary", parent);
    plist->dictionary = dictionary;
    // The Dictionary is only borrowed, and null is accepted until PlistBinary_Parse, which then
    // returns false.
    return plist;
}

bool PlistBinary_Parse(PlistBinary *plist, Stream *stream) {
    Checked(plist);
    CHECK_POINTER(stream);
    if (plist->dictionary == nullptr)
        return false;
    std::vector<uint8_t> data;
    // A stream over the size limit ends here too, with the same message. An empty one passes and
    // is turned down by the decoder's header check.
    if (!ReadAll(stream, &data)) {
        ObjectLog_Print(&plist->log, LOG_LEVEL_ERROR, 0, "Invalid stream [LE:{}]", Stream_GetError(stream));
        return false;
    }
    // The decoder points into data, so the vector must stay unchanged until Run returns.
    Decoder decoder(plist, data.data(), data.size());
    return decoder.Run();
}

bool PlistDate_Format(double seconds, std::string *out) {
    CHECK_POINTER(out);
    // Cleared before the range check, so a failed call leaves an empty text.
    out->clear();
    if (!std::isfinite(seconds) || seconds < kFirstDate || seconds > kLastDate)
        return false;
    if (seconds >= 0)
        return Time_Format(seconds, TIME_FORMAT_UTC_ISO, out);
    // Before 1970 the calendar is worked out here; the fraction is cut to whole milliseconds as above.
    const int64_t millis = (int64_t)std::floor(seconds * 1000.0 + 1e-6);
    // Division truncates toward zero, so a negative rest borrows a day. For -0.5 seconds millis is
    // -500 and days 0; the rest becomes 86399500 and days -1, which gives
    // 1969-12-31T23:59:59.500Z.
    int64_t days = millis / 86400000;
    int64_t rest = millis % 86400000;
    if (rest < 0) {
        rest += 86400000;
        --days;
    }
    int64_t year = 0, month = 0, day = 0;
    CivilFromDays(days, &year, &month, &day);
    AppendNumber(*out, year, 4);
    *out += '-';
    AppendNumber(*out, month, 2);
    *out += '-';
    AppendNumber(*out, day, 2);
    *out += 'T';
    // Splits the milliseconds of the day, which the borrowing above has brought into 0 to
    // 86399999.
    AppendNumber(*out, rest / 3600000, 2);
    *out += ':';
    AppendNumber(*out, rest / 60000 % 60, 2);
    *out += ':';
    AppendNumber(*out, rest / 1000 % 60, 2);
    *out += '.';
    AppendNumber(*out, rest % 1000, 3);
    *out += 'Z';
    return true;
}

bool PlistDate_Parse(std::string_view text, double *seconds) {
    CHECK_POINTER(seconds);
    *seconds = 0;
    // Reads exactly the given number of digits; signs, spaces and a text that ends too soon fail.
    // The value is written only on success.
    auto number = [&](size_t at, size_t digits, int64_t *value) {
        if (at + digits > text.size())
            return false;
        int64_t result = 0;
        for (size_t i = at; i < at + digits; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return false;
            result = result * 10 + (text[i] - '0');
        }
        *value = result;
        return true;
    };
    int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The shortest form, as in 2001-01-01T00:00:00Z, has 20 characters. Testing the size first
    // keeps the fixed indexes below, up to 19, inside the text.
    if (text.size() < 20 || !number(0, 4, &year) || text[4] != '-' || !number(5, 2, &month) || text[7] != '-' ||
        !number(8, 2, &day) || text[10] != 'T' || !number(11, 2, &hour) || text[13] != ':' || !number(14, 2, &minute) ||
        text[16] != ':' || !number(17, 2, &second))
        return false;
    double fraction = 0;
    size_t at = 19;
    if (text[at] == '.') {
        // Each digit counts a tenth of the one before, so ".25" adds 0.2 and 0.05. Any number of
        // digits is taken, none included.
        double scale = 0.1;
        ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
    }
    // The 'Z' must be the last character, so numeric time offsets and trailing text fail. The
    // length test comes first because the digits may have run to the end of the text.
    if (at + 1 != text.size() || text[at] != 'Z')
        return false;
    // Second 60 is let through for leap seconds and counts as the first second of the next minute.
    // The fraction is added before 1970 as well: 1969-12-31T23:59:59.500Z gives -86400 + 86399 +
    // 0.5 = -0.5, the reverse of PlistDate_Format.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    *seconds = (double)(DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second) + fraction;
    return true;
}
