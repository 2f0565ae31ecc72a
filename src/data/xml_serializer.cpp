#include "data/xml_serializer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>

#include "data/serializable.h"
#include "data/serialization_info.h"
#include "data/xml_reader.h"
#include "foundation/logger.h"
#include "foundation/string_util.h"
#include "foundation/text_codec.h"
#include "foundation/unique_fd.h"

namespace {

constexpr const char* kDeclaration = "<?xml version=\"1.0\"?>\r\n";
constexpr const char* kLineEnd = "\r\n";
// Attempts at finding an unused temporary name next to the target.
constexpr int kTempNameAttempts = 16;

void AppendChain(const CSerializationInfo& start, std::string& out) {
    for (const CSerializationInfo* node = &start; node != nullptr; node = node->GetNextSibling()) {
        if (node->GetPropertyCount() == 0 && !node->HasChild()) {
            continue;
        }
        const std::string indent(static_cast<size_t>(node->GetDepth()), '\t');
        out += indent;
        out += '<';
        out += node->GetName();
        out += '>';
        out += kLineEnd;
        for (const auto& [name, value] : node->GetProperties()) {
            out += indent;
            out += "\t<";
            out += name;
            out += '>';
            out += EscapeXml(value);
            out += "</";
            out += name;
            out += '>';
            out += kLineEnd;
        }
        if (const CSerializationInfo* child = node->GetFirstChild()) {
            AppendChain(*child, out);
        }
        out += indent;
        out += "</";
        out += node->GetName();
        out += '>';
        out += kLineEnd;
    }
}

// Writes all of `text` to `fd`; false when a write fails or writes nothing.
bool WriteAll(int fd, std::string_view text) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t result = ::write(fd, text.data() + written, text.size() - written);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            return false;
        }
        written += static_cast<size_t>(result);
    }
    return true;
}

// Makes a rename in `folder` durable; a failure only weakens durability.
void SyncFolder(const std::string& folder) {
    CUniqueFd dir(
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.IsValid()) {
        ::fsync(dir.Get());
    }
}

// Creates a new, unused file next to `path` for writing; its name in `tempPath`.
int CreateTempFile(const std::string& path, std::string& tempPath) {
    static std::atomic<unsigned> counter{0};
    int fd = -1;
    for (int attempt = 0; attempt < kTempNameAttempts && fd < 0; ++attempt) {
        tempPath = FormatString("%s.tmp.%ld.%u", path.c_str(), static_cast<long>(::getpid()),
                                counter.fetch_add(1));
        fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    return fd;
}

// Builds the tree of the document into `root`: the document element names
// the root, leaf elements become values of their parent under lowercased
// names, elements with elements inside become child nodes. Ends at the end of
// the document or at its first fault, which it returns.
CXmlReader::ReadResult Walk(CXmlReader& reader, CSerializationInfo& root) {
    CSerializationInfo* current = &root;
    std::string lastElement;  // name of the most recently started element
    CXmlReader::ReadResult result;
    while ((result = reader.Read()) == CXmlReader::ReadResult::kNode) {
        switch (reader.GetNodeType()) {
            case CXmlReader::NodeType::kElement: {
                if (reader.IsEmptyElement()) {
                    break;
                }
                lastElement = Utf8ToMbcs(reader.GetLocalName());
                if (current->GetName().empty()) {
                    current->SetName(lastElement);  // the document element names the root
                    break;
                }
                CSerializationInfo* first = current->GetFirstChild();
                current = first == nullptr ? current->GetChild() : first->AddSibling();
                current->SetName(lastElement);
                break;
            }
            case CXmlReader::NodeType::kText:
                // A leaf element's text is a value of the enclosing node. The
                // reader has decoded the entities already; the file format
                // unescapes once more, so a text holding "&lt;" reads as "<".
                if (CSerializationInfo* parent = current->GetParent()) {
                    parent->AddValue(ToLowerMbcs(lastElement),
                                     UnescapeXml(Utf8ToMbcs(reader.GetValue())));
                }
                break;
            case CXmlReader::NodeType::kEndElement:
                if (CSerializationInfo* parent = current->GetParent()) {
                    if (current->GetPropertyCount() == 0 && !current->HasChild()) {
                        parent->RemoveChild(current);  // a leaf leaves no node of its own
                    }
                    current = parent;
                }
                break;
            case CXmlReader::NodeType::kOther:
                break;
        }
    }
    return result;
}

// The tree of `text`, or null when the reader cannot be set up.
std::unique_ptr<CSerializationInfo> ParseTree(std::string_view text) {
    auto root = std::make_unique<CSerializationInfo>();
    CXmlReader reader;
    if (!reader.Open(text)) {
        return nullptr;
    }
    if (Walk(reader, *root) != CXmlReader::ReadResult::kError) {
        return root;
    }
    // The parser rejects a faulty piece of input as a whole, so in one piece
    // a fault anywhere costs every node. Walk again feeding it byte by byte to
    // keep everything before the fault; only a damaged document pays for this.
    root = std::make_unique<CSerializationInfo>();
    if (!reader.Open(text, 1)) {
        return nullptr;
    }
    Walk(reader, *root);
    return root;
}

}  // namespace

std::string CXmlSerializer::ToXml(const CSerializationInfo& root) {
    std::string out = kDeclaration;
    AppendChain(root, out);
    return out;
}

std::string CXmlSerializer::ToXml(const CSerializable& record) {
    CSerializationInfo root;
    record.Serialize(root);
    return ToXml(root);
}

std::string CXmlSerializer::ToXmlFile(const std::string& path, const CSerializable& record) {
    // The document goes to a temporary file in the same folder, which then
    // replaces the target in one rename: a failed or interrupted write never
    // leaves the previous file short or empty.
    std::string tempPath;
    bool tempCreated = false;
    try {
        CUniqueFd file(CreateTempFile(path, tempPath));
        if (!file.IsValid()) {
            SX_LOG("ERROR - Can't create file.(File: %s, Error: %u)\n", path.c_str(),
                   static_cast<unsigned>(errno));
            return std::string();
        }
        tempCreated = true;
        std::string text = ToXml(record);
        if (!WriteAll(file.Get(), text) || ::fsync(file.Get()) != 0 || file.Close() != 0) {
            ::unlink(tempPath.c_str());
            return std::string();
        }
        if (::rename(tempPath.c_str(), path.c_str()) != 0) {
            SX_LOG("ERROR - Can't create file.(File: %s, Error: %u)\n", path.c_str(),
                   static_cast<unsigned>(errno));
            ::unlink(tempPath.c_str());
            return std::string();
        }
        SyncFolder(GetDirectoryOfPath(path));
        return text;
    } catch (const std::exception&) {
        SX_LOG("ERROR - Exception(%s)\n", path.c_str());
        if (tempCreated) {
            ::unlink(tempPath.c_str());
        }
        return std::string();
    }
}

bool CXmlSerializer::FromXml(std::string_view text, CSerializable* record) {
    try {
        if (record == nullptr) {
            CXmlReader reader;
            return reader.Open(text);
        }
        const std::unique_ptr<CSerializationInfo> root = ParseTree(text);
        if (!root) {
            return false;
        }
        record->Deserialize(*root);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool CXmlSerializer::FromXmlFile(const std::string& path, CSerializable* record) {
    try {
        CUniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.IsValid()) {
            SX_LOG("ERROR - Can't open file(Path: %s, Error: %u)\n", path.c_str(),
                   static_cast<unsigned>(errno));
            return false;
        }
        const off_t size = ::lseek(file.Get(), 0, SEEK_END);
        if (size < 0 || ::lseek(file.Get(), 0, SEEK_SET) != 0) {
            SX_LOG("ERROR - Can't set file pointer(Path: %s, Error: %u)\n", path.c_str(),
                   static_cast<unsigned>(errno));
            return false;
        }
        std::string text(static_cast<size_t>(size), '\0');
        size_t read = 0;
        while (read < text.size()) {
            const ssize_t result = ::read(file.Get(), text.data() + read, text.size() - read);
            if (result < 0 && errno == EINTR) {
                continue;
            }
            if (result <= 0) {
                break;
            }
            read += static_cast<size_t>(result);
        }
        file.Close();
        if (read < text.size()) {
            return false;
        }
        return FromXml(text, record);
    } catch (const std::exception&) {
        SX_LOG("ERROR - Exception(%s)\n", path.c_str());
        return false;
    }
}
