#pragma once
// CSerializable: the base of every record that is stored in the settings, kept
// in a status file or sent as JSON.
//
// A record never writes text itself. `Serialize` fills a CSerializationInfo
// node with the record's values (capitalised keys, declared order) and its
// elements as child nodes; `Deserialize` reads them back from a node built by
// one of the serializers, whose value names are lowercase. Missing values read
// as empty text, 0 or false: deserializing never fails.
//
// Records are plain values (copyable, own their strings). A record is not
// shared between threads without the owner's lock.

class CSerializationInfo;

class CSerializable {
  public:
    virtual ~CSerializable() = default;

    // The record's type name, written as the node name.
    virtual const char* GetTypeName() const = 0;
    // Fills `info` (sets its name, adds values and children).
    virtual void Serialize(CSerializationInfo& info) const = 0;
    // Reads the record's fields from `info` (lowercase value names).
    virtual void Deserialize(const CSerializationInfo& info) = 0;

  protected:
    CSerializable() = default;
    CSerializable(const CSerializable&) = default;
    CSerializable(CSerializable&&) = default;
    CSerializable& operator=(const CSerializable&) = default;
    CSerializable& operator=(CSerializable&&) = default;
};
