#pragma once
// CAlarmEventPublisherItem: one publish target, the event server that alarms
// are forwarded to; CAlarmEventPublisherItems: the ordered list of targets.
//
// Type names "AlarmEventItem" and "AlarmEventPublisherItems"; target values
// "ID", "TargetUrl", "TargetLoginID", "TargetPassword", "TargetAuthMethod",
// "TargetUseSecureSession" ("1"/"0"), in that order. The password is held only
// in its stored, encrypted form. Plain values: copy them freely; guard a shared
// instance with the owner's lock.

#include <string>
#include <string_view>
#include <vector>

#include "data/serializable.h"

class CAlarmEventPublisherItem : public CSerializable {
  public:
    static constexpr const char* kTypeName = "AlarmEventItem";

    // Values of TargetAuthMethod; any other value sends the account as the
    // "id" and "password" query parameters.
    static constexpr int kAuthQuery = 0;
    static constexpr int kAuthBasic = 1;
    static constexpr int kAuthDigest = 2;

    CAlarmEventPublisherItem() = default;

    const char* GetTypeName() const override { return kTypeName; }
    void Serialize(CSerializationInfo& info) const override;
    void Deserialize(const CSerializationInfo& info) override;

    // Target ID, unique among targets (counter "SENTINEX_ID").
    int GetID() const { return id_; }
    void SetID(int id) { id_ = id; }
    const std::string& GetTargetUrl() const { return targetUrl_; }
    void SetTargetUrl(std::string url) { targetUrl_ = std::move(url); }
    const std::string& GetTargetLoginID() const { return targetLoginID_; }
    void SetTargetLoginID(std::string loginID) { targetLoginID_ = std::move(loginID); }
    // The password in its stored, encrypted text form.
    const std::string& GetTargetPassword() const { return targetPassword_; }
    void SetTargetPassword(std::string storedPassword) {
        targetPassword_ = std::move(storedPassword);
    }
    int GetTargetAuthMethod() const { return targetAuthMethod_; }
    void SetTargetAuthMethod(int method) { targetAuthMethod_ = method; }
    bool GetTargetUseSecureSession() const { return targetUseSecureSession_; }
    void SetTargetUseSecureSession(bool secure) { targetUseSecureSession_ = secure; }

    // The password decrypted with the password cipher; empty when the stored
    // text is not a stored password.
    std::string GetPlainPassword() const;
    // Stores `password` encrypted with the password cipher.
    void SetPlainPassword(std::string_view password);

    // All six fields equal; texts compared case-sensitively.
    bool operator==(const CAlarmEventPublisherItem& other) const;

  private:
    int id_ = 0;
    std::string targetUrl_;
    std::string targetLoginID_;
    std::string targetPassword_;
    int targetAuthMethod_ = kAuthQuery;
    bool targetUseSecureSession_ = false;
};

class CAlarmEventPublisherItems : public CSerializable {
  public:
    static constexpr const char* kTypeName = "AlarmEventPublisherItems";

    CAlarmEventPublisherItems() = default;

    const char* GetTypeName() const override { return kTypeName; }
    // Sets the node name and writes each target into a child node, in order.
    void Serialize(CSerializationInfo& info) const override;
    // Replaces the targets with one target per child node, in order.
    void Deserialize(const CSerializationInfo& info) override;

    std::vector<CAlarmEventPublisherItem>& GetItems() { return items_; }
    const std::vector<CAlarmEventPublisherItem>& GetItems() const { return items_; }
    void SetItems(std::vector<CAlarmEventPublisherItem> items) { items_ = std::move(items); }

    // Same length and equal targets in order.
    bool operator==(const CAlarmEventPublisherItems& other) const { return items_ == other.items_; }

  private:
    std::vector<CAlarmEventPublisherItem> items_;
};
