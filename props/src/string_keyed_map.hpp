// A map from text to a value that is looked up without copying the text:
// the keys are views of strings the map owns, so a lookup by a C string
// costs one hash and one comparison and allocates nothing.
#pragma once

#include <forward_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kelvarn::props {

template <class Value>
class StringKeyedMap {
  public:
    Value* find(std::string_view key) {
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : &it->second;
    }

    Value& insert(std::string_view key, Value value) {
        keys_.emplace_front(key);
        return map_.insert_or_assign(std::string_view(keys_.front()), std::move(value)).first->second;
    }

  private:
    // A forward_list never moves its strings, so the views stay valid; the
    // unordered_map never moves its values, so references to them do too.
    std::forward_list<std::string> keys_;
    std::unordered_map<std::string_view, Value> map_;
};

}  // namespace kelvarn::props
