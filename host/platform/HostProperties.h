#pragma once

// The in-process system property store behind property_get. Thread-safe.

#include <string>

namespace kiv::host {

void setProperty(const std::string& key, const std::string& value);
void clearProperty(const std::string& key);
void clearProperties();
// The value, or `fallback` when the key is unset.
std::string getProperty(const std::string& key, const std::string& fallback = "");

// Sets a property for the lifetime of the object and restores the earlier state after.
class ScopedProperty {
public:
    ScopedProperty(std::string key, const std::string& value);
    ~ScopedProperty();
    ScopedProperty(const ScopedProperty&) = delete;
    ScopedProperty& operator=(const ScopedProperty&) = delete;

private:
    std::string mKey;
    bool mHadValue;
    std::string mOldValue;
};

}  // namespace kiv::host
