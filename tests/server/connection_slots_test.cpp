// Places for connections: logged-in clients and those still at their login, and which waiting
// connection makes room for a newcomer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/connection_slots.h"

using namespace sk2server;

namespace {

using Ids = std::vector<std::uint32_t>;

TEST(ConnectionSlotsTest, NewcomersPushOutTheWaitingOfTheBusiestAddress)
{
    ConnectionSlots slots(SlotLimits{10, 3, 2});
    EXPECT_EQ(slots.Admit(1, "A"), Ids{});
    EXPECT_EQ(slots.Admit(2, "A"), Ids{});
    // A's share is full: its own oldest goes.
    EXPECT_EQ(slots.Admit(3, "A"), Ids{1});
    EXPECT_EQ(slots.Admit(4, "B"), Ids{});
    EXPECT_EQ(slots.WaitingFrom("A"), 2u);
    // The whole budget is full: the newcomer from C pushes out one of A's, which holds the most,
    // and never B's only one.
    EXPECT_EQ(slots.Admit(5, "C"), Ids{2});
    EXPECT_EQ(slots.Waiting(), 3u);
    EXPECT_EQ(slots.WaitingFrom("B"), 1u);
    EXPECT_EQ(slots.WaitingFrom("C"), 1u);
}

TEST(ConnectionSlotsTest, ConnectionsThatSentTheirLoginGoLast)
{
    ConnectionSlots slots(SlotLimits{10, 8, 3});
    slots.Admit(1, "A");
    slots.Admit(2, "A");
    slots.Admit(3, "A");
    slots.Attached(1);
    // Connection 1 is the oldest but has sent its login; 2 goes first, then 3, then 1.
    EXPECT_EQ(slots.Admit(4, "A"), Ids{2});
    EXPECT_EQ(slots.Admit(5, "A"), Ids{3});
    slots.Attached(4);
    slots.Attached(5);
    EXPECT_EQ(slots.Admit(6, "A"), Ids{1});
}

TEST(ConnectionSlotsTest, LoggedInClientsHaveTheirOwnLimit)
{
    ConnectionSlots slots(SlotLimits{2, 2, 2});
    slots.Admit(1, "A");
    slots.Admit(2, "A");
    EXPECT_TRUE(slots.HasRoomForLogin());
    EXPECT_TRUE(slots.LogIn(1));
    EXPECT_TRUE(slots.LogIn(2));
    // Logged-in clients no longer count as waiting: two more may wait, none may log in.
    EXPECT_EQ(slots.Admit(3, "A"), Ids{});
    EXPECT_EQ(slots.Admit(4, "A"), Ids{});
    EXPECT_FALSE(slots.HasRoomForLogin());
    EXPECT_FALSE(slots.LogIn(3));
    // Waiting connections never push out logged-in ones.
    EXPECT_EQ(slots.Admit(5, "A"), Ids{3});
    EXPECT_EQ(slots.LoggedIn(), 2u);

    slots.Remove(1);
    EXPECT_TRUE(slots.LogIn(4));
    // A connection that was pushed out cannot log in afterwards.
    EXPECT_FALSE(slots.LogIn(3));
    slots.Remove(2);
    slots.Remove(4);
    slots.Remove(5);
    EXPECT_EQ(slots.LoggedIn(), 0u);
    EXPECT_EQ(slots.Waiting(), 0u);
}

} // namespace
