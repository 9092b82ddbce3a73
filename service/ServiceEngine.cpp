// The engine the service program is linked with, and the list rules of the
// port owner that every engine shares.
#include "service/ServiceEngine.h"

#include "service/Cmainservicectrl.h"
#include "service/LinkedServiceEngine.h"

bool ServiceEngine::IsOpenPort(const MainServiceCtrl& owner, const std::wstring& name) const {
    return owner.IsOpenPort(name);
}

void ServiceEngine::RemoveFromOpenPorts(MainServiceCtrl& owner, const std::wstring& name) {
    owner.RemoveFromOpenPorts(name);
}

std::unique_ptr<ServiceEngine> MakeServiceEngine() { return std::make_unique<LinkedServiceEngine>(); }
