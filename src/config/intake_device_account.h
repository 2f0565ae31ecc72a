#pragma once
// CIntakeDeviceAccount: one account an alarm device logs in with when it posts
// to the alarm endpoint; CIntakeDeviceAccounts: the list of accounts.
//
// Type names "IntakeDeviceAccount" and "IntakeDeviceAccounts"; account values
// "Login", "Password", "Description", in that order. The login is unique
// among accounts (CSettingsEditor keeps it so); the password is held only in
// its stored, encrypted form, as a target's. Texts are in the stored (ANSI
// code page) form. Plain values: copy them freely; guard a shared instance
// with the owner's lock.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "data/serializable.h"

class CIntakeDeviceAccount : public CSerializable {
  public:
    static constexpr const char* kTypeName = "IntakeDeviceAccount";

    CIntakeDeviceAccount() = default;

    const char* GetTypeName() const override { return kTypeName; }
    void Serialize(CSerializationInfo& info) const override;
    void Deserialize(const CSerializationInfo& info) override;

    const std::string& GetLogin() const { return login_; }
    void SetLogin(std::string login) { login_ = std::move(login); }
    // The password in its stored, encrypted text form.
    const std::string& GetPassword() const { return password_; }
    void SetPassword(std::string storedPassword) { password_ = std::move(storedPassword); }
    // Free text for the operator (which device, where); may be empty.
    const std::string& GetDescription() const { return description_; }
    void SetDescription(std::string description) { description_ = std::move(description); }

    // The password decrypted with the password cipher; empty when the stored
    // text is not a stored password.
    std::string GetPlainPassword() const;
    // Stores `password` encrypted with the password cipher.
    void SetPlainPassword(std::string_view password);

    // All three fields equal; texts compared case-sensitively.
    bool operator==(const CIntakeDeviceAccount& other) const;

  private:
    std::string login_;
    std::string password_;
    std::string description_;
};

class CIntakeDeviceAccounts : public CSerializable {
  public:
    static constexpr const char* kTypeName = "IntakeDeviceAccounts";

    CIntakeDeviceAccounts() = default;

    const char* GetTypeName() const override { return kTypeName; }
    // Sets the node name and writes each account into a child node, in order.
    void Serialize(CSerializationInfo& info) const override;
    // Replaces the accounts with one account per child node, in order.
    void Deserialize(const CSerializationInfo& info) override;

    std::vector<CIntakeDeviceAccount>& GetItems() { return items_; }
    const std::vector<CIntakeDeviceAccount>& GetItems() const { return items_; }
    void SetItems(std::vector<CIntakeDeviceAccount> items) { items_ = std::move(items); }

    // The account with `login` (compared case-sensitively), or null.
    const CIntakeDeviceAccount* Find(std::string_view login) const;

    // Login to password, both in clear and converted to UTF-8, as devices
    // send them: what CIntakeAuthenticator::Configure takes. An account whose
    // password cannot be decrypted is given with an empty password (it never
    // passes); of two accounts with one login the first counts.
    std::map<std::string, std::string> GetPasswordsByLogin() const;

    // Same length and equal accounts in order.
    bool operator==(const CIntakeDeviceAccounts& other) const { return items_ == other.items_; }

  private:
    std::vector<CIntakeDeviceAccount> items_;
};
