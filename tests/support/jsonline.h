// JSON lines (a program's notifications, a server's request log) read in the test's own process with the core's
// reader, and the few look-ups their checks make: an object's members, a list's elements, a value's text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dictionary.h"
#include "core/json.h"

namespace xjqtest {

// One parsed line at a time: the Dictionary the reader fills, released with the holder.
class JsonLine {
public:
    // With attributes on (the Dictionary's own default) a key the line writes with a leading '#' or '.' is kept
    // without it, as the core's own readers keep it; off, every key is kept as the line spells it.
    explicit JsonLine(bool attributes) : document_(Dictionary_Create()) {
        Dictionary_SetAttributeMode(document_, attributes);
        Json_Init(&json_, document_, false);
    }
    ~JsonLine() { Dictionary_Release(&document_); }
    JsonLine(const JsonLine &) = delete;
    JsonLine &operator=(const JsonLine &) = delete;

    // The line's one value (its item in the document), in place of the last line's; null when the text is not one
    // JSON value.
    DictionaryItem *Parse(std::string_view text) {
        DictionaryItem *value = nullptr;
        if (!Json_ParseBuffer(&json_, text.data(), static_cast<int64_t>(text.size())) ||
            Dictionary_GetCount(document_) != 1 || !Dictionary_GetFirstItem(document_, &value))
            return nullptr;
        return value;
    }
    Dictionary *Document() const { return document_; }

private:
    Dictionary *document_;
    Json json_;
};

// An object's members as Python's dict holds them: a repeated key keeps its first place and takes the last value.
struct JsonObject {
    Dictionary *dict = nullptr; // the object's own Dictionary, which holds the members' items
    std::vector<std::pair<std::string, DictionaryItem *>> members;

    // The member's item; null when there is none.
    DictionaryItem *Member(std::string_view key) const {
        for (const auto &[name, value] : members)
            if (name == key)
                return value;
        return nullptr;
    }
};

// The members of an object item; none for any other item or none.
inline JsonObject Members(Dictionary *owner, DictionaryItem *item) {
    JsonObject object;
    if (item == nullptr || !Dictionary_IsItemType(owner, item, DictionaryType_Dictionary) ||
        !Dictionary_GetItemChild(owner, item, &object.dict))
        return object;
    DictionaryItem *member = nullptr;
    for (bool more = Dictionary_GetFirstItem(object.dict, &member); more;
         more = Dictionary_GetNextItem(object.dict, member, &member)) {
        const char *key = nullptr;
        Dictionary_GetItemKey(object.dict, member, &key);
        const std::string name = key != nullptr ? key : "";
        bool replaced = false;
        for (auto &[seen, value] : object.members)
            if (seen == name) {
                value = member;
                replaced = true;
            }
        if (!replaced)
            object.members.emplace_back(name, member);
    }
    return object;
}

// The elements of a list item in order, with the Dictionary that holds them; none for any other item or none.
inline std::pair<Dictionary *, std::vector<DictionaryItem *>> Elements(Dictionary *owner, DictionaryItem *item) {
    std::pair<Dictionary *, std::vector<DictionaryItem *>> elements;
    if (item == nullptr || !Dictionary_IsItemType(owner, item, DictionaryType_List) ||
        !Dictionary_GetItemChild(owner, item, &elements.first))
        return elements;
    DictionaryItem *element = nullptr;
    for (bool more = Dictionary_GetFirstItem(elements.first, &element); more;
         more = Dictionary_GetNextItem(elements.first, element, &element))
        elements.second.push_back(element);
    return elements;
}

// The item's value text as the line wrote it: a string's characters, a number's digits ("" for none).
inline std::string_view ValueText(Dictionary *owner, DictionaryItem *item) {
    const char *text = nullptr;
    size_t length = 0;
    if (item == nullptr || !Dictionary_GetItemValue(owner, item, &text, &length) || text == nullptr)
        return {};
    return std::string_view(text, length);
}

// A string or number as ValueText gives it, a boolean as True or False, null and no item as None: Python's str()
// of a scalar whose number text is already in Python's form.
inline std::string ScalarText(Dictionary *owner, DictionaryItem *item) {
    if (item == nullptr)
        return "None";
    switch (Dictionary_GetItemType(owner, item)) {
    case DictionaryType_Null:
        return "None";
    case DictionaryType_Boolean: {
        bool value = false;
        Dictionary_GetItemBoolean(owner, item, &value);
        return value ? "True" : "False";
    }
    default: {
        const char *text = nullptr;
        size_t length = 0;
        return Dictionary_GetItemValue(owner, item, &text, &length) ? std::string(text, length) : "None";
    }
    }
}

} // namespace xjqtest
