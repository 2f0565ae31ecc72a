#include "config/xml_cfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "config/atomic_file.h"
#include "config/xml_document.h"
#include "foundation/logger.h"
#include "foundation/string_util.h"
#include "foundation/text_codec.h"

namespace {

constexpr size_t kTagPathLimit = 4094;  // characters of a path that name its tag
constexpr const char* kValueTrimOnRead = "\r\n\t";
constexpr const char* kValueTrimOnWrite = " \t\n\v\f\r";

std::string TrimChars(const std::string& text, const char* chars) {
    const size_t first = text.find_first_not_of(chars);
    if (first == std::string::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(chars);
    return text.substr(first, last - first + 1);
}

// The last path component, "$a$$b%2$" → "b%2".
std::string TagOfPath(const std::string& path) {
    const std::string limited = path.substr(0, kTagPathLimit);
    const size_t last = limited.rfind('$');
    if (last == std::string::npos) {
        return limited;
    }
    const size_t previous = last == 0 ? std::string::npos : limited.rfind('$', last - 1);
    if (previous == std::string::npos) {
        return limited.substr(0, last);
    }
    return limited.substr(previous + 1, last - previous - 1);
}

std::string WithoutCounter(const std::string& tag) {
    return tag.substr(0, tag.find('%'));
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() &&
           strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

class FileCloser {
  public:
    explicit FileCloser(int fd) : fd_(fd) {}
    ~FileCloser() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

  private:
    int fd_;
};

}  // namespace

bool ReadTextFile(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    FileCloser closer(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size < 1) {
        return false;
    }
    std::string bytes(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    bytes.resize(std::strlen(bytes.c_str()));
    text = std::move(bytes);
    return true;
}

void CXmlCfg::Clear() {
    tokens_.RemoveAll();
    repeatCounters_.clear();
}

bool CXmlCfg::ToCfg(const std::string& text, const std::vector<std::string>& repeatedNames) {
    Clear();
    const std::unique_ptr<XmlDocument> document = XmlParseText(text.c_str());
    const XmlElement& root = document->Root();
    if (root.name.empty()) {
        SX_LOG("ERROR - Not found tag name from xml.\r\n");
        Clear();
        return false;
    }
    // Document order, children before the next sibling; an explicit stack so
    // that a deeply nested file cannot exhaust the thread's stack.
    std::vector<std::pair<const XmlElement*, std::string>> pending{{&root, std::string()}};
    while (!pending.empty()) {
        auto [element, parentPath] = std::move(pending.back());
        pending.pop_back();
        if (element->nextInOrder) {
            pending.emplace_back(element->nextInOrder, parentPath);
        }
        if (element->name.empty()) {
            continue;
        }
        std::string path;
        if (std::find(repeatedNames.begin(), repeatedNames.end(), element->name) !=
            repeatedNames.end()) {
            const int number = ++repeatCounters_[FormatString("%s$%s$", parentPath.c_str(),
                                                              element->name.c_str())];
            path = FormatString("%s$%s%%%d$", parentPath.c_str(), element->name.c_str(), number);
        } else {
            path = FormatString("%s$%s$", parentPath.c_str(), element->name.c_str());
        }
        tokens_.Add(path, TrimChars(element->text, kValueTrimOnRead));
        if (element->firstChild) {
            pending.emplace_back(element->firstChild, std::move(path));
        }
    }
    return true;
}

bool CXmlCfg::ToCfgCore(const std::string& path, const std::vector<std::string>& repeatedNames) {
    std::string text;
    if (!ReadTextFile(path, text)) {
        SX_LOG("ERROR - Error raised when read '%s' xml.\r\n", path.c_str());
        return false;
    }
    SX_LOG("INFO - Try parse '%s' xml.\r\n", path.c_str());
    return ToCfg(text, repeatedNames);
}

bool CXmlCfg::LoadFile(const std::string& path, const std::vector<std::string>& repeatedNames) {
    filePath_ = path;
    return ToCfgCore(path, repeatedNames);
}

bool CXmlCfg::BuildXmlText(std::string& text) const {
    struct Open {
        std::string path;
        std::string tag;
    };
    std::vector<Open> stack;
    bool lineStart = false;
    text.clear();
    auto pop = [&] {
        const std::string tag = WithoutCounter(stack.back().tag);
        stack.pop_back();
        if (lineStart) {
            text.append(stack.size(), '\t');
        }
        text += "</";
        text += tag;
        text += ">\r\n";
        lineStart = true;
    };
    for (const CToken& token : tokens_.GetTokens()) {
        const std::string tag = TagOfPath(token.name);
        while (!stack.empty() && !StartsWithNoCase(token.name, stack.back().path)) {
            pop();
        }
        text.append(stack.size(), '\t');
        stack.push_back({token.name, tag});
        text += '<';
        text += WithoutCounter(tag);
        text += '>';
        const std::string value = TrimChars(token.value, kValueTrimOnWrite);
        if (value.empty()) {
            text += "\r\n";
            lineStart = true;
        } else {
            text += EscapeXml(value);
            lineStart = false;
        }
    }
    while (!stack.empty()) {
        pop();
    }
    return true;
}

bool CXmlCfg::ToXml2Core(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    std::string text;
    BuildXmlText(text);
    if (!FileWrite(path, text.data(), text.size())) {
        SX_LOG("ERROR - Error raised when write to '%s' file.\r\n", path.c_str());
        return false;
    }
    return true;
}

bool CXmlCfg::SaveFile(const std::string& path) {
    return ToXml2Core(path.empty() ? filePath_ : path);
}

bool CXmlCfg::FileWrite(const std::string& path, const char* bytes, size_t length) {
    const AtomicWriteResult result = ReplaceFileAtomically(path, std::string_view(bytes, length));
    const unsigned error = static_cast<unsigned>(result.error);
    switch (result.failedStep) {
        case AtomicWriteStep::kNone:
            return true;
        case AtomicWriteStep::kCreate:
            SX_LOG("ERROR - Error raised when create '%s' file. the error is %u\r\n", path.c_str(),
                   error);
            break;
        case AtomicWriteStep::kWrite:
            SX_LOG("ERROR - Error raised when write to '%s' file. the error is %u\r\n",
                   path.c_str(), error);
            break;
        case AtomicWriteStep::kFlush:
            SX_LOG("ERROR - Error raised when flush buffer for '%s' file. the error is %u\r\n",
                   path.c_str(), error);
            break;
        case AtomicWriteStep::kRename:
            SX_LOG("ERROR - Error raised when replace '%s' file. the error is %u\r\n", path.c_str(),
                   error);
            break;
    }
    return false;
}

int CXmlCfg::GetRepeatCount(const std::string& key) const {
    const auto it = repeatCounters_.find(key);
    return it == repeatCounters_.end() ? 0 : it->second;
}

std::string CXmlCfg::Lookup(const std::string& path) const {
    std::string value;
    tokens_.Lookup(path, value);
    return value;
}
