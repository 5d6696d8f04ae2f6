// Protocol event sinks for the SMTP host's own tests and benchmark; never installed.
//
// SmtpHostTest.ScriptedSink answers by the message's header field "X-Test-Sink":
//   pass (or none)  let the message go on
//   reject          answer 550 the way the filter sink rejects
//   drop            answer the way the filter sink deletes: 250 with the message id
//                   and the session dropped; without a Message-ID, 421 and dropped
//   fail            return E_FAIL
//   throw           let an exception out of the call
//   junk            raise the spam level to 5 and name 5 as the junk level, as the
//                   filter sink does with its installed junk boundary 4
//   level           raise the spam level to 9 without naming a junk level
//   rewrite         put "X-Rewritten: yes" in front of the content
//   garbage         consume the command with a response that is no SMTP reply
//   inject          consume it with a two-line 550 whose text carries control characters
//   slow            sleep two seconds, then let the message go on
//   service         reach the real service and fail with its HRESULT when it cannot
// and writes what it saw, one line per call, into the file named by TVG_TEST_SINK_LOG
// (and "created" for every object made).
//
// SmtpHostTest.NullSink does nothing and lets every message go on.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/comobj.h"
#include "platform/smtpevents.h"
#include "service/svcifaces.h"

namespace {

constexpr CLSID CLSID_ScriptedSink = platform::MakeGuid("7c19ed65-be69-431b-8723-bd5545842c75");
constexpr CLSID CLSID_NullSink = platform::MakeGuid("9c3b53fb-dd11-43c8-bccd-ca6701597951");

std::mutex g_logLock;

void Record(const std::string& line) {
    const char* path = std::getenv("TVG_TEST_SINK_LOG");
    if (!path) return;
    std::lock_guard lock(g_logLock);
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

std::string Text(IMailMsgPropertyBag* bag, DWORD id) {
    char buf[4096] = {};
    if (FAILED(bag->GetStringA(id, sizeof buf, buf))) return "-";
    return buf;
}

// The value of a header field of the content, or empty.
std::string Field(const std::string& content, const std::string& name) {
    size_t pos = 0;
    while (pos < content.size()) {
        size_t eol = content.find("\r\n", pos);
        if (eol == std::string::npos || eol == pos) break;
        std::string line = content.substr(pos, eol - pos);
        if (line.size() > name.size() &&
            strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 && line[name.size()] == ':') {
            std::string v = line.substr(name.size() + 1);
            while (!v.empty() && v[0] == ' ') v.erase(0, 1);
            return v;
        }
        pos = eol + 2;
    }
    return {};
}

class ScriptedSink final
    : public platform::ComObject<ScriptedSink, ISmtpInCommandSink, IEventIsCacheable> {
public:
    HRESULT FinalConstruct() {
        Record("created");
        return S_OK;
    }
    HRESULT IsCacheable() override { return S_OK; }

    HRESULT OnSmtpInCommand(IUnknown* server, IUnknown* session, IMailMsgProperties* message,
                            ISmtpInCommandContext* context) override {
        if (!message || !context || !server) return E_INVALIDARG;
        BYTE* mapped = nullptr;
        DWORD length = 0;
        if (FAILED(message->MapContent(FALSE, &mapped, &length))) return E_FAIL;
        std::string content(reinterpret_cast<char*>(mapped), length);
        message->UnmapContent(mapped);
        std::string mode = Field(content, "X-Test-Sink");
        if (mode.empty()) mode = "pass";

        platform::ComPtr<IMailMsgRecipients> recipients;
        std::string to;
        if (SUCCEEDED(message->QueryInterface(IID_IMailMsgRecipients, recipients.put_void()))) {
            DWORD count = 0;
            recipients->Count(&count);
            for (DWORD i = 0; i < count; ++i) {
                char buf[1024] = {};
                if (SUCCEEDED(recipients->GetStringA(i, IMMPID_RP_ADDRESS_SMTP, sizeof buf, buf)))
                    to += (to.empty() ? "" : ";") + std::string(buf);
            }
        }
        BOOL trusted = FALSE;
        std::string ip = "-", helo = "-";
        platform::ComPtr<IMailMsgPropertyBag> bag;
        if (session &&
            SUCCEEDED(session->QueryInterface(IID_IMailMsgPropertyBag, bag.put_void()))) {
            bag->GetBool(ISESSION_PID_IS_TRUSTED, &trusted);
            ip = Text(bag.get(), ISESSION_PID_REMOTE_IP);
            helo = Text(bag.get(), ISESSION_PID_HELO_DOMAIN);
        }
        DWORD size = 0;
        message->GetContentSize(&size, nullptr);
        bool crlf = true;
        for (size_t i = 0; i < content.size(); ++i)
            if (content[i] == '\n' && (i == 0 || content[i - 1] != '\r')) crlf = false;
        platform::ComPtr<IMailMsgPropertyManagement> ranges;
        DWORD start = 0, level = 0;
        bool haveLevel = false;
        if (SUCCEEDED(message->QueryInterface(IID_IMailMsgPropertyManagement, ranges.put_void())) &&
            SUCCEEDED(ranges->AllocPropIDRange(kSpamLevelRangeGuid, kSpamLevelRangeCount, &start)))
            haveLevel = SUCCEEDED(message->GetDWORD(start, &level));
        BYTE arrival[8] = {};
        DWORD arrivalSize = 0;
        bool haveArrival =
            SUCCEEDED(message->GetProperty(IMMPID_MP_ARRIVAL_FILETIME, 8, &arrivalSize, arrival)) &&
            arrivalSize == 8;
        Record("mode=" + mode + " from=" + Text(message, IMMPID_MP_SENDER_ADDRESS_SMTP) +
               " to=" + to + " subject=" + Text(message, IMMPID_MP_RFC822_MSG_SUBJECT) +
               " msgid=" + Text(message, IMMPID_MP_RFC822_MSG_ID) + " cc=" +
               Text(message, IMMPID_MP_RFC822_CC_ADDRESS) + " size=" + std::to_string(size) +
               " crlf=" + (crlf ? "1" : "0") + " trusted=" + (trusted ? "1" : "0") + " ip=" + ip +
               " helo=" + helo + " msgip=" + Text(message, IMMPID_MP_CONNECTION_IP_ADDRESS) +
               " level=" + (haveLevel ? std::to_string(level) : "-") +
               " arrival=" + (haveArrival ? "1" : "0"));

        if (mode == "reject") {
            static const char kReply[] =
                "550 5.7.1 Requested action not taken: message refused\r\n";
            context->SetSmtpStatusCode(550);
            context->SetCommandStatus(EXPE_COMPLETE_FAILURE);
            context->SetResponse(kReply, DWORD(sizeof kReply));
            return EXPE_S_CONSUMED;
        }
        if (mode == "drop") {
            context->SetSmtpStatusCode(550);
            context->SetCommandStatus(EXPE_DROP_SESSION);
            char id[1024] = {};
            if (SUCCEEDED(message->GetStringA(IMMPID_MP_RFC822_MSG_ID, sizeof id, id))) {
                char reply[1200];
                std::snprintf(reply, sizeof reply, "250 2.6.0 %s Queued mail for delivery\r\n", id);
                context->SetResponse(reply, DWORD(std::strlen(reply) + 1));
            } else {
                static const char kReply[] =
                    "421 5.1.0 Dropping connection due to an error on this server\r\n";
                context->SetCommandStatus(EXPE_COMPLETE_FAILURE);
                context->SetSmtpStatusCode(421);
                context->SetProtocolErrorFlag(TRUE);
                context->SetResponse(kReply, DWORD(sizeof kReply));
            }
            return EXPE_S_CONSUMED;
        }
        if (mode == "fail") return E_FAIL;
        if (mode == "throw") throw std::runtime_error("scripted failure");
        if (mode == "junk") {
            if (start) message->PutDWORD(start, 5);
            if (start) message->PutDWORD(start + kJunkLevelOffset, 5);
            return S_OK;
        }
        if (mode == "level") {
            if (start) message->PutDWORD(start, 9);
            return S_OK;
        }
        if (mode == "rewrite") {
            static const char kAdd[] = "X-Rewritten: yes\r\n";
            std::string text = kAdd + content;
            DWORD written = 0;
            if (FAILED(message->SetContentSize(DWORD(text.size()), nullptr)) ||
                FAILED(message->WriteContent(0, DWORD(text.size()), &written,
                                             reinterpret_cast<const BYTE*>(text.data()),
                                             nullptr)) ||
                FAILED(message->Commit(nullptr)))
                return E_FAIL;
            return S_OK;
        }
        if (mode == "garbage") {
            static const char kReply[] = "hello there";
            context->SetResponse(kReply, DWORD(sizeof kReply));
            return EXPE_S_CONSUMED;
        }
        if (mode == "inject") {
            static const char kReply[] = "550-5.7.1 bad\x01thing\r\n550 5.7.1 \x1b[31mred\r\n";
            context->SetResponse(kReply, DWORD(sizeof kReply));
            return EXPE_S_CONSUMED;
        }
        if (mode == "slow") {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            return S_OK;
        }
        if (mode == "stuck") {
            // Longer than any test waits for the host: a sink that never returns.
            std::this_thread::sleep_for(std::chrono::seconds(300));
            return S_OK;
        }
        if (mode == "service") {
            platform::ComPtr<IWatchdog> watchdog;
            HRESULT hr = CoCreateInstance(CLSID_Watchdog, nullptr, CLSCTX_LOCAL_SERVER,
                                          IID_IWatchdog, watchdog.put_void());
            if (SUCCEEDED(hr)) hr = watchdog->NoOp(0);
            Record("service=" + std::to_string(unsigned(hr)));
            return FAILED(hr) ? hr : S_OK;
        }
        return S_OK;
    }
};

class NullSink final : public platform::ComObject<NullSink, ISmtpInCommandSink, IEventIsCacheable> {
public:
    HRESULT IsCacheable() override { return S_OK; }
    HRESULT OnSmtpInCommand(IUnknown*, IUnknown*, IMailMsgProperties*,
                            ISmtpInCommandContext*) override {
        return S_OK;
    }
};

const platform::ClassEntry kClasses[] = {
    {&CLSID_ScriptedSink, &platform::NewFactory<ScriptedSink>},
    {&CLSID_NullSink, &platform::NewFactory<NullSink>},
};

}  // namespace

TVG_COM_SERVER(kClasses, 101)
