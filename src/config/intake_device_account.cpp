/*
 * Holds one alarm device's login account and looks accounts up in a list, keeping each password
 * only in its encrypted form and decrypting it on request. Serialize and Deserialize move the
 * three texts to and from a CSerializationInfo node, and the list's pair hands its accounts to the
 * record-list helpers in order. GetPasswordsByLogin turns the stored accounts into clear UTF-8
 * credentials.
 */
#include "config/intake_device_account.h"

#include <algorithm>

#include "config/alarm_record_list.h"
#include "data/serialization_info.h"
#include "foundation/password_cipher.h"
#include "foundation/text_codec.h"

void CIntakeDeviceAccount::Serialize(CSerializationInfo& info) const {
    info.SetName(GetTypeName());
    info.AddValue("Login", login_);
    info.AddValue("Password", password_);
    info.AddValue("Description", description_);
}

void CIntakeDeviceAccount::Deserialize(const CSerializationInfo& info) {
    login_ = info.GetString("login");
    password_ = info.GetString("password");
    description_ = info.GetString("description");
}

// Decrypts on every call; the clear text is never kept in the object.
std::string CIntakeDeviceAccount::GetPlainPassword() const {
    return DecryptPassword(password_);
}

void CIntakeDeviceAccount::SetPlainPassword(std::string_view password) {
    password_ = EncryptPassword(password);
}

bool CIntakeDeviceAccount::operator==(const CIntakeDeviceAccount& other) const {
    return login_ == other.login_ && password_ == other.password_ &&
           description_ == other.description_;
}

void CIntakeDeviceAccounts::Serialize(CSerializationInfo& info) const {
    info.SetName(GetTypeName());
    SerializeRecordList(items_, info);
}

void CIntakeDeviceAccounts::Deserialize(const CSerializationInfo& info) {
    DeserializeRecordList(info, items_);
}

const CIntakeDeviceAccount* CIntakeDeviceAccounts::Find(std::string_view login) const {
    const auto found = std::find_if(items_.begin(), items_.end(),
                                    [login](const auto& item) { return item.GetLogin() == login; });
    // Points into items_, so it is valid only until the vector is changed or reallocated; with
    // repeated logins find_if returns the first.
    return found == items_.end() ? nullptr : &*found;
}

std::map<std::string, std::string> CIntakeDeviceAccounts::GetPasswordsByLogin() const {
    std::map<std::string, std::string> passwords;
    for (const CIntakeDeviceAccount& account : items_) {
        const std::string password = account.GetPlainPassword();
        // emplace leaves an existing key untouched, so the earlier account of a repeated login
        // keeps its password; an empty decrypted password stays empty without conversion.
        passwords.emplace(MbcsToUtf8(account.GetLogin()),
                          password.empty() ? std::string() : MbcsToUtf8(password));
    }
    return passwords;
}
