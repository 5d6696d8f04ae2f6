// The mail relay setting: read from the registry, checked, password unsealed.
#include "common/notify/mailrelay.h"

#include "platform/registry.h"
#include "platform/text.h"
#include "sealing.h"

namespace notify {
namespace {

constexpr std::u16string_view kPasswordPurpose = u"MailRelay.Password";

// Host names and IPv4/IPv6 literals only: the text becomes part of a URL.
bool IsHostText(const std::string& h) {
    if (h.empty() || h.size() > 253) return false;
    for (char c : h) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == ':';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

HRESULT MailRelaySettings::Load() {
    if (auto h = platform::reg::GetString(HKEY_LOCAL_MACHINE, kMailRelayKey, u"Host"))
        host = platform::ToUtf8(*h);
    if (auto p = platform::reg::GetDword(HKEY_LOCAL_MACHINE, kMailRelayKey, u"Port")) port = *p;
    if (auto t = platform::reg::GetDword(HKEY_LOCAL_MACHINE, kMailRelayKey, u"StartTls"))
        startTls = *t != 0;
    if (auto c = platform::reg::GetString(HKEY_LOCAL_MACHINE, kMailRelayKey, u"CaFile"))
        caFile = platform::ToUtf8(*c);
    if (auto u = platform::reg::GetString(HKEY_LOCAL_MACHINE, kMailRelayKey, u"User"))
        user = platform::ToUtf8(*u);
    if (!IsHostText(host) || port == 0 || port > 65535) return E_INVALIDARG;
    password.clear();
    auto stored = platform::reg::GetString(HKEY_LOCAL_MACHINE, kMailRelayKey, u"Password");
    if (stored && !stored->empty()) {
        std::u16string plain;
        HRESULT hr = outsidecfg::UnsealText(*stored, kPasswordPurpose, &plain);
        if (FAILED(hr)) return hr;
        if (!outsidecfg::IsSealed(*stored)) {
            // Written by hand in the clear: seal it where it stands. A failure leaves
            // the value as it is and the send goes on.
            (void)StoreMailRelayPassword(plain);
        }
        password = platform::ToUtf8(plain);
    }
    return S_OK;
}

std::string MailRelaySettings::Url() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "smtp://" + h + ":" + std::to_string(port);
}

bool MailRelaySettings::IsLoopback() const {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

HRESULT StoreMailRelayPassword(std::u16string_view password) {
    std::u16string sealed;
    HRESULT hr = outsidecfg::SealText(password, kPasswordPurpose, &sealed);
    if (FAILED(hr)) return hr;
    LSTATUS st = platform::reg::SetString(HKEY_LOCAL_MACHINE, kMailRelayKey, u"Password", sealed);
    return st == 0 ? S_OK : HRESULT_FROM_WIN32(DWORD(st));
}

}  // namespace notify
