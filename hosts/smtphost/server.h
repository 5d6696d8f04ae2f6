// The SMTP host's server: one event loop thread serves every connection of a virtual
// server (epoll, non-blocking sockets), and a pool of worker threads runs what may
// block at the end of each message: the sinks and the delivery.
//
// Time limits: a client has CommandTimeout for each command line and DataTimeout for
// the whole message data, so a client that trickles bytes (slow loris) is cut off with
// 421 while other sessions go on. A message whose sinks and delivery take longer than
// SinkTimeout is answered 451 and, if it was not yet being delivered, is never
// delivered. A session has SessionTimeout in all, and its data must keep up
// MinDataRate after the first CommandTimeout. MaxConnections bounds the sessions and
// MaxConnectionsPerClient those of one client address (so one client cannot take
// every slot); a session beyond either gets 421 and is closed at once.
//
// A message is delivered only while its client is still there to read the answer: a
// client that closed its side after the final dot gets no delivery (it will send
// the message again, so delivering would make a second copy).
//
// Stopping (Stop, from any thread): the listener closes; idle sessions and sessions
// in the middle of a command or of their data get 421 (nothing of theirs was
// acknowledged, so their clients send again); a session whose message is with the
// sinks or being delivered gets its answer first, then 421. Run returns when every
// session has ended and the workers have stopped.
//
// Thread-safety: Listen and Run on one thread; Stop from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "protocol.h"
#include "sinks.h"

namespace smtphost {

class Server {
public:
    using LogFn = std::function<void(const std::string&)>;
    Server(VirtualServer config, LogFn log);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the listening socket; false with *error when that fails.
    bool Listen(std::string* error);
    // "address:port" the server listens on (the port chosen by the system for port 0).
    std::string ListenText() const;
    // Serves until Stop. False when a worker did not stop within the grace period (a
    // sink that never returns); the caller then ends the process without waiting.
    bool Run();
    void Stop();

private:
    struct Job;
    struct Conn;
    using Clock = std::chrono::steady_clock;

    void Accept();
    void OnEvent(uint64_t id, uint32_t events);
    void Process(Conn& c);
    void Flush(Conn& c);
    void UpdateInterest(Conn& c);
    void CloseConn(uint64_t id);
    void StartJob(Conn& c);
    void OnResults();
    void Sweep();
    void BeginShutdown();
    std::string CheckRecipient(std::string* address, bool relayAllowed);
    void Worker();
    void RunJob(Job& job, class RelayConnection* relay);
    // Sends the job's answer from the worker when nothing else of the session waits.
    void Answer(Job& job);
    std::string NextQueueId();

    VirtualServer m_config;
    LogFn m_log;
    SinkDispatcher m_sinks;
    int m_listen = -1;
    int m_epoll = -1;
    int m_wake = -1;     // Stop
    int m_results = -1;  // workers' answers
    std::string m_listenText;
    bool m_listening = false;
    bool m_stopping = false;
    Clock::time_point m_stopBy{};  // when a stop gives up on the sinks
    Clock::time_point m_relisten{};
    uint64_t m_nextId = 16;
    std::map<uint64_t, std::unique_ptr<Conn>> m_conns;
    std::map<std::string, uint32_t> m_perClient;  // sessions by client address
    std::atomic<uint64_t> m_queueSeq{0};

    std::mutex m_jobLock;
    std::condition_variable m_jobReady;
    std::deque<std::shared_ptr<Job>> m_jobs;
    std::deque<std::shared_ptr<Job>> m_done;
    bool m_workersStop = false;
    int m_workersRunning = 0;
    std::condition_variable m_workerEnded;
    std::vector<std::jthread> m_workers;
};

}  // namespace smtphost
