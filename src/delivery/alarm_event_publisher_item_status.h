#pragma once
// CAlarmEventPublisherItemStatus: the delivery state of one publish target,
// kept in its status file and shown in the main window.
//
// Type name "AlarmEventPubItemStatus"; values "ID", "LastDateTimeExecuted"
// (UTC, "YYYY-MM-DD HH:MM:SS"), "LastErrorCode", in that order. Unlike the
// other records it reads only a node of its own type name (any letter case)
// and stays unchanged otherwise. A plain value: guard a shared instance with
// the owner's lock.

#include <cstdint>
#include <string>

#include "data/serializable.h"

class CAlarmEventPublisherItemStatus : public CSerializable {
  public:
    static constexpr const char* kTypeName = "AlarmEventPubItemStatus";

    CAlarmEventPublisherItemStatus() = default;

    const char* GetTypeName() const override { return kTypeName; }
    void Serialize(CSerializationInfo& info) const override;
    // Reads the fields when the node's name is the type name, ignoring case.
    void Deserialize(const CSerializationInfo& info) override;

    // ID of the publish target this status belongs to.
    int GetID() const { return id_; }
    void SetID(int id) { id_ = id; }
    // Time of the last delivery attempt as UTC text.
    const std::string& GetLastDateTimeExecuted() const { return lastDateTimeExecuted_; }
    void SetLastDateTimeExecuted(std::string utcText) {
        lastDateTimeExecuted_ = std::move(utcText);
    }
    int GetLastErrorCode() const { return lastErrorCode_; }
    void SetLastErrorCode(int code) { lastErrorCode_ = code; }

    // Stores the instant `value` (seconds since 1970) as UTC text.
    void SetLastDateTimeExecutedValue(int64_t value);
    // The last execution time in local time, "YYYY-MM-DD HH:MM:SS"; the empty
    // text when none is stored or the stored text is not a valid date-time.
    std::string GetLastDateTimeExecutedLocal() const;

    bool operator==(const CAlarmEventPublisherItemStatus& other) const;

  private:
    int id_ = 0;
    std::string lastDateTimeExecuted_;
    int lastErrorCode_ = 0;
};
