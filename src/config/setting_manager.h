#pragma once
// ISettingManager: typed access to a table of text values grouped by a numeric
// category. Every read takes a default that it gives for a missing or empty
// value; a stored text is converted by reading leading whitespace, an optional
// sign and the digits up to the first other character (so "abc" gives 0, not
// the default). Numbers are written and read in the C locale, whatever the
// process locale says. Writes give whether the value was stored and saved.
//
// Implementations say which threads may call them.

#include <cstdint>
#include <string>

class ISettingManager {
  public:
    virtual ~ISettingManager() = default;

    // Decimal, saturating at the limits of a signed 32-bit number.
    virtual int32_t GetLong(int32_t category, const std::string& name, int32_t defaultValue) = 0;
    virtual int GetInt(int32_t category, const std::string& name, int defaultValue) = 0;
    // Decimal read as a signed 64-bit number, of which the low 32 bits are kept.
    virtual uint32_t GetUInt(int32_t category, const std::string& name, uint32_t defaultValue) = 0;
    virtual float GetFloat(int32_t category, const std::string& name, float defaultValue) = 0;
    virtual std::string GetString(int32_t category, const std::string& name,
                                  const std::string& defaultValue) = 0;
    virtual double GetDouble(int32_t category, const std::string& name, double defaultValue) = 0;

    virtual bool SetLong(int32_t category, const std::string& name, int32_t value) = 0;   // "%d"
    virtual bool SetInt(int32_t category, const std::string& name, int value) = 0;        // "%d"
    virtual bool SetUInt(int32_t category, const std::string& name, uint32_t value) = 0;  // "%u"
    // "%g": six significant digits.
    virtual bool SetFloat(int32_t category, const std::string& name, float value) = 0;
    virtual bool SetString(int32_t category, const std::string& name, const std::string& value) = 0;
    // "%.18g": reads back as the same double.
    virtual bool SetDouble(int32_t category, const std::string& name, double value) = 0;
};
