/*
 * Writes and reads one alarm event publish target, and the list of targets, through serialization
 * nodes. The password stays encrypted the whole way: Serialize writes the stored text as it is,
 * and only GetPlainPassword and SetPlainPassword go through the password cipher. The list hands
 * its child nodes to the shared record-list helpers.
 */
#include "config/alarm_event_publisher_item.h"

#include "config/alarm_record_list.h"
#include "data/serialization_info.h"
#include "foundation/password_cipher.h"

void CAlarmEventPublisherItem::Serialize(CSerializationInfo& info) const {
    info.SetName(GetTypeName());
    info.AddValue("ID", id_);
    info.AddValue("TargetUrl", targetUrl_);
    info.AddValue("TargetLoginID", targetLoginID_);
    // Writes the stored text unchanged, because the cipher is not applied here.
    info.AddValue("TargetPassword", targetPassword_);
    info.AddValue("TargetAuthMethod", targetAuthMethod_);
    info.AddBool("TargetUseSecureSession", targetUseSecureSession_);
}

void CAlarmEventPublisherItem::Deserialize(const CSerializationInfo& info) {
    id_ = info.GetInt("id");
    targetUrl_ = info.GetString("targeturl");
    targetLoginID_ = info.GetString("targetloginid");
    targetPassword_ = info.GetString("targetpassword");
    targetAuthMethod_ = info.GetInt("targetauthmethod");
    targetUseSecureSession_ = info.GetBool("targetusesecuresession");
}

// Decrypts on every call, so the item never keeps a plain copy.
std::string CAlarmEventPublisherItem::GetPlainPassword() const {
    return DecryptPassword(targetPassword_);
}

void CAlarmEventPublisherItem::SetPlainPassword(std::string_view password) {
    targetPassword_ = EncryptPassword(password);
}

// Compares the stored encrypted texts, not the decrypted passwords.
bool CAlarmEventPublisherItem::operator==(const CAlarmEventPublisherItem& other) const {
    return id_ == other.id_ && targetUrl_ == other.targetUrl_ &&
           targetLoginID_ == other.targetLoginID_ && targetPassword_ == other.targetPassword_ &&
           targetAuthMethod_ == other.targetAuthMethod_ &&
           targetUseSecureSession_ == other.targetUseSecureSession_;
}

void CAlarmEventPublisherItems::Serialize(CSerializationInfo& info) const {
    // The list node is named before its children are added under it.
    info.SetName(GetTypeName());
    SerializeRecordList(items_, info);
}

void CAlarmEventPublisherItems::Deserialize(const CSerializationInfo& info) {
    // Clears the targets first, so a node with no children gives an empty list.
    DeserializeRecordList(info, items_);
}
