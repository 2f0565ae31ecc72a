#include "foundation/id_creater.h"

namespace {

// Created on first use by the start-up thread before any other thread asks.
std::unique_ptr<CIDCreater> g_instance;

}  // namespace

CIDCreater* CIDCreater::GetInstance() {
    if (!g_instance) {
        g_instance = std::make_unique<CIDCreater>();
    }
    return g_instance.get();
}

void CIDCreater::DestroyInstance() {
    g_instance.reset();
}

CIDCreater::~CIDCreater() {
    std::lock_guard<std::mutex> lock(lock_);
    enabled_ = false;
}

void CIDCreater::SetID(const std::string& name, int value) {
    std::lock_guard<std::mutex> lock(lock_);
    if (enabled_) {
        counters_[name] = value;
    }
}

int CIDCreater::GetNextID(const std::string& name) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!enabled_) {
        return 0;
    }
    int& counter = counters_[name];  // a new counter starts at 0, so it yields 1
    counter = counter < kMaxID ? counter + 1 : 1;
    return counter;
}
