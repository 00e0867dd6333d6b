// The three-node fixture of the mesh tests: accounts, logins, kicks, and
// waiting for every node to agree.
#ifndef TESTS_MESH_MESH_FIXTURE_H
#define TESTS_MESH_MESH_FIXTURE_H

#include "mesh_rig.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <set>
#include <string>

namespace mesh_test
{

using Set = std::set<std::string>;

class Mesh3 : public ::testing::Test
{
  protected:
    mesh::Mesh m;

    // Accounts g1..gN (ids 1..N, password pwN) on every node.
    void guests(int n)
    {
        for (int i = 1; i <= n; i++)
            m.add_account(i, "g" + std::to_string(i), "pw" + std::to_string(i));
    }
    static std::string ip(int i) { return "10.20.0." + std::to_string(i); }
    void login(mesh::Node &n, int i)
    {
        n.pub("auth.request.auth",
              mesh::login_text("g" + std::to_string(i), "pw" + std::to_string(i), ip(i), i));
    }
    void kick(mesh::Node &n, int account)
    {
        n.pub_bytes("auth.user.kick.id", &account, sizeof(account));
    }
    void agree(const Set &ips, const char *what, int timeout_ms = 15000)
    {
        long ms = m.wait_agree(ips, timeout_ms);
        for (auto &n : m.nodes) {
            std::string t, k;
            for (auto &s : n->table())
                t += s + " ";
            for (auto &s : n->module())
                k += s + " ";
            if (ms < 0)
                ADD_FAILURE() << what << ": " << n->id << " holds [" << t << "] admits [" << k
                              << "]";
        }
        printf("%s: all three agree after %ld ms\n", what, ms);
    }
    // True once node n's bus carried a copy from node from holding key.
    static bool copy_seen(const mesh::Node &n, const mesh::Node &from, const std::string &key)
    {
        std::string topic = "mesh/" + from.id + "/mesh.sync.copy ";
        for (auto &l : n.bus_lines())
            if (l.compare(0, topic.size(), topic) == 0 &&
                l.find("\"" + key + "\"") != std::string::npos)
                return true;
        return false;
    }
    // Every relayed login appears at most once on every node's bus, under
    // one origin: nothing was relayed twice or relayed on.
    void relayed_once()
    {
        for (auto &n : m.nodes) {
            std::map<std::string, int> seen;
            for (auto &l : n->bus_lines()) {
                size_t sp = l.find(' ');
                std::string topic = l.substr(0, sp);
                if (topic.compare(0, 5, "mesh/") == 0 && topic.size() > 18 &&
                    topic.compare(topic.size() - 18, 18, "/auth.request.auth") == 0)
                    seen[l.substr(sp + 1)]++;
            }
            for (auto &[payload, times] : seen)
                EXPECT_EQ(times, 1)
                    << n->id << " saw the relay of " << payload << " " << times << " times";
        }
    }
};

} // namespace mesh_test

#endif
