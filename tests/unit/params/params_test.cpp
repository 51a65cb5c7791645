// Parameter sets: factory values, loading for the Ethernet and the application task, the
// three save modes, the trial of new settings and the factory defaults.
#include "firmware_fixture.h"

#include "app/params.h"
#include "kernel/heap.h"
#include "kernel/param.h"
#include "sim/flash.h"

#include <cstring>

namespace {

// Runs the parameter code on the simulated flash. The tests tell apart the sets in force
// (network_params, user_params), the working copy that is edited and saved, and what the flash
// holds.
class ParamsTest : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        // The heap has to exist before the parameter records are taken from it.
        heap_init(heap_config_table, heap_area);
        app_params_allocate();
    }
    // A power cycle: everything but the flash back to power-on.
    void restart()
    {
        // The reset also clears the flash, so its image is set aside and put back afterwards.
        // Static, to keep a whole image off the stack.
        static uint8_t kept[FLASH_IMAGE_SIZE];
        std::memcpy(kept, flash_array, sizeof kept);
        firmware_reset_state();
        std::memcpy(flash_array, kept, sizeof kept);
        // The records are not allocated again here: the load that follows a restart has to do that
        // itself.
        heap_init(heap_config_table, heap_area);
    }
    static bool store_empty()
    {
        // Erased flash reads as 0xFF. The range runs from the first block to the end of the
        // second, so anything between them counts too.
        for (uint32_t a = PARAM_BLOCK_1; a < PARAM_BLOCK_2 + PARAM_BLOCK_SIZE; ++a)
            if (flash_array[a] != 0xFF)
                return false;
        return true;
    }
    // Stores a validated pair of sets as a device would have: working copy, mode 0.
    void store_validated(const uint8_t ip_last, uint8_t services)
    {
        // Loading first gives the working copy complete sets, so only the two fields changed below
        // differ from what was stored before or from the factory values.
        app_load_parameters(false);
        working_params->network.ip_address[3] = ip_last;
        working_params->user.service_flags = services;
        ASSERT_EQ(app_save_parameters(0), 0);
    }
};

TEST_F(ParamsTest, the_records_come_from_the_heap_once)
{
    uint16_t free_bytes = heap_free_bytes();
    UserParameters *u = user_params;
    // A second call must keep the records and take no more memory.
    app_params_allocate();
    EXPECT_EQ(user_params, u);
    EXPECT_EQ(heap_free_bytes(), free_bytes);
    ASSERT_NE(working_params, nullptr);
    // 158 bytes are the user set in force and 182 the working copy, 24 + 158; each of the two
    // blocks may be rounded up for alignment.
    EXPECT_LE(heap_size() - free_bytes, 158 + 182 + 2 * HEAP_ALIGN);
}

TEST_F(ParamsTest, an_empty_store_gives_the_factory_values_and_stores_nothing)
{
    EXPECT_EQ(app_load_parameters(false), 0);
    const NetworkParameters &n = network_params;
    EXPECT_EQ(n.flags, 0x0018);
    EXPECT_EQ(std::memcmp(n.mac_address, "\0\0\0\0\0\0", 6), 0);
    EXPECT_EQ(std::memcmp(n.ip_address, "\xc0\xa8\x00\x03", 4), 0);
    EXPECT_EQ(std::memcmp(n.subnet_mask, "\xff\xff\xfe\x00", 4), 0);
    EXPECT_EQ(std::memcmp(n.default_gateway, "\xc0\xa8\x00\x01", 4), 0);
    EXPECT_EQ(std::memcmp(n.dns_server, "\xc0\xa8\x00\x01", 4), 0);
    EXPECT_EQ(user_params->service_flags, 0x5D);
    EXPECT_EQ(user_params->telnet_port, 23);
    // After a load the working copy and the "loaded" copy both match the sets in force.
    EXPECT_EQ(std::memcmp(&working_params->network, &network_params, 24), 0);
    EXPECT_EQ(std::memcmp(&working_params->user, user_params, 158), 0);
    EXPECT_EQ(std::memcmp(&network_params_loaded, &network_params, 24), 0);
    EXPECT_TRUE(store_empty());
}

TEST_F(ParamsTest, factory_user_values_byte_for_byte)
{
    UserParameters u;
    // Fills the record with a value that is not a default, so a byte the function forgets to set
    // shows up.
    std::memset(&u, 0xAA, sizeof u);
    app_user_defaults(&u);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&u);
    EXPECT_EQ(b[0], 7);
    EXPECT_EQ(b[1], 0);
    // Put together from single bytes, low byte first, so the test checks the stored layout and not
    // just the structure's fields.
    EXPECT_EQ(b[2] | b[3] << 8, 120);
    EXPECT_EQ(b[4] | b[5] << 8, 0x2020);
    EXPECT_EQ(b[6] | b[7] << 8, 23);
    EXPECT_EQ(b[8], 0x5D);
    EXPECT_EQ(b[9], 7);
    EXPECT_EQ(std::memcmp(b + 10, "\0\0\0\0", 4), 0);
    EXPECT_EQ(std::memcmp(b + 14, "ADMIN&  ", 8), 0);
    EXPECT_EQ(std::memcmp(b + 22, "kBrovan&", 8), 0);
    EXPECT_EQ(std::memcmp(b + 30, "Qalmore Number 1\0\0\0\0\0", 21), 0);
    EXPECT_EQ(b[51], 80);
    EXPECT_EQ(b[52], 20);
    EXPECT_EQ(b[53], 0x0F);
    EXPECT_EQ(b[54], 0x0F);
    EXPECT_EQ(b[55], 0);
    EXPECT_EQ(b[56] | b[57] << 8, 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(b + 58), "User name");
    // The field starts at 58 and the next one at 81, so this is its last byte, far behind the end
    // of the text.
    EXPECT_EQ(b[58 + 22], 0) << "zero-filled";
    EXPECT_STREQ(reinterpret_cast<const char *>(b + 81), "Keel mint");
    EXPECT_NE(b[92], 0) << "a sender address";
    EXPECT_NE(b[123], 0) << "a mail server";
    EXPECT_EQ(b[157], 0);
}

TEST_F(ParamsTest, login_fields_end_with_an_ampersand_unless_full)
{
    char f[8];
    app_login_field(f, "bob");
    // All eight bytes are compared because the field has no terminating zero: a short text is
    // closed by "&" and filled with blanks.
    EXPECT_EQ(std::memcmp(f, "bob&    ", 8), 0);
    app_login_field(f, "12345678");
    EXPECT_EQ(std::memcmp(f, "12345678", 8), 0);
    app_login_field(f, "1234567");
    // Seven characters leave room for exactly the "&" and no blank.
    EXPECT_EQ(std::memcmp(f, "1234567&", 8), 0);
}

TEST_F(ParamsTest, the_ethernet_task_prefers_the_temporary_set)
{
    app_load_network_parameters();
    EXPECT_EQ(network_params.flags, 0x0018 | NET_LOADED) << "factory values";

    NetworkParameters n{};
    n.ip_address[0] = 10;
    // Without the temporary bit this stores a validated set, which now comes before the factory
    // values.
    param_save(PARAM_REF_NETWORK, &n, 24);
    app_load_network_parameters();
    EXPECT_EQ(network_params.ip_address[0], 10) << "the validated set";
    // The stored flags were zero, so the loaded mark is added by the load and is not part of the
    // stored set.
    EXPECT_EQ(network_params.flags, NET_LOADED);

    n.ip_address[0] = 11;
    n.flags = NET_LAN_100M;
    // Both kinds of set are now in the flash, so the next load really has to choose.
    param_save(PARAM_REF_NETWORK | PARAM_TEMPORARY, &n, 24);
    app_load_network_parameters();
    EXPECT_EQ(network_params.ip_address[0], 11) << "the temporary set";
    EXPECT_EQ(network_params.flags, NET_LAN_100M | NET_LOADED);
}

TEST_F(ParamsTest, mode_0_stores_validated_sets_and_puts_the_user_part_in_force)
{
    store_validated(50, 0x1C);
    EXPECT_EQ(param_find_block(true), 1);
    EXPECT_EQ(param_find_block(false), 0);
    EXPECT_EQ(user_params->service_flags, 0x1C);
    EXPECT_EQ(network_params.ip_address[3], 3) << "the network part takes effect at the next load";

    // Saved again and again: the blocks alternate and nothing is programmed twice.
    for (uint8_t i = 0; i < 5; ++i) {
        // The first save went to block 1, so the five that follow use 2, 1, 2, 1, 2 and the last
        // address byte ends at 64.
        working_params->network.ip_address[3] = uint8_t(60 + i);
        ASSERT_EQ(app_save_parameters(0), 0);
        EXPECT_EQ(param_find_block(true), i % 2 == 0 ? 2 : 1);
    }
    restart();
    EXPECT_EQ(app_load_parameters(false), 0);
    EXPECT_EQ(network_params.ip_address[3], 64);
    EXPECT_EQ(working_params->user.service_flags, 0x1C);
}

TEST_F(ParamsTest, mode_2_refuses_a_network_change_and_stores_nothing)
{
    struct Case {
        const char *what;
        // A plain function pointer is enough because the changes work on the global working copy.
        void (*change)();
        uint8_t result;
    };
    const Case cases[] = {
        {"subnet mask", [] { working_params->network.subnet_mask[3] = 0x80; }, 1},
        {"LAN flags", [] { working_params->network.flags ^= NET_LAN_10M; }, 1},
        {"DHCP switch", [] { working_params->user.service_flags ^= SVC_DHCP; }, 1},
        {"device name only", [] { working_params->user.device_name[0] = 'X'; }, 0},
        {"web switch only", [] { working_params->user.service_flags ^= SVC_WEB; }, 0},
    };
    for (const Case &c : cases) {
        // This reset clears the flash as well, so no case starts from what an earlier one stored.
        firmware_reset_state();
        heap_init(heap_config_table, heap_area);
        store_validated(40, 0x5D);
        // Mode 0 left the old network values in force; this load brings them level with the stored
        // ones, so the change below is the only difference.
        app_load_parameters(false);
        uint8_t before[2 * PARAM_BLOCK_SIZE];
        std::memcpy(before, flash_array + PARAM_BLOCK_1, sizeof before);
        c.change();
        EXPECT_EQ(app_save_parameters(2), c.result) << c.what;
        bool unchanged = std::memcmp(before, flash_array + PARAM_BLOCK_1, sizeof before) == 0;
        // Checks both ways: a refusal leaves the two blocks untouched, and a success must have
        // written something.
        EXPECT_EQ(unchanged, c.result == 1) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(param_find_block(false), 0) << c.what << ": validated at once";
            EXPECT_EQ(std::memcmp(user_params, &working_params->user, 158), 0) << c.what;
        }
    }
}

TEST_F(ParamsTest, a_trial_that_runs_out_falls_back_to_the_validated_sets)
{
    store_validated(40, 0x5D);
    app_load_parameters(false);
    working_params->network.ip_address[3] = 99;
    working_params->user.telnet_port = 2323;
    // Mode 1 stores the sets as temporary, beside the validated ones, which stay available to fall
    // back on.
    EXPECT_EQ(app_save_parameters(1), 0);
    EXPECT_EQ(user_params->telnet_port, 23) << "mode 1 puts nothing in force";

    // Next start: the trial sets are loaded.
    restart();
    // The return value tells the caller that the loaded sets are on trial and still need to be
    // validated.
    EXPECT_EQ(app_load_parameters(false), PARAM_TEMPORARY);
    EXPECT_EQ(network_params.ip_address[3], 99);
    EXPECT_EQ(user_params->telnet_port, 2323);

    // Not validated in time: the application task deletes the trial sets.
    EXPECT_EQ(param_control(PARAM_DELETE_TEMPORARY), 0);
    restart();
    EXPECT_EQ(app_load_parameters(false), 0);
    EXPECT_EQ(network_params.ip_address[3], 40);
    EXPECT_EQ(user_params->telnet_port, 23);
}

TEST_F(ParamsTest, a_validated_trial_becomes_the_set_in_force)
{
    store_validated(40, 0x5D);
    app_load_parameters(false);
    working_params->network.ip_address[3] = 99;
    app_save_parameters(1);
    restart();
    ASSERT_EQ(app_load_parameters(false), PARAM_TEMPORARY);

    // While on trial the user saves once more (menu "save"), then validates.
    working_params->user.value_h = 42;
    // The working copy came from the trial, so this save carries its address 99 along with the new
    // value, and no temporary block remains.
    EXPECT_EQ(app_save_parameters(0), 0);
    EXPECT_EQ(param_find_block(false), 0);
    restart();
    EXPECT_EQ(app_load_parameters(false), 0);
    EXPECT_EQ(network_params.ip_address[3], 99);
    EXPECT_EQ(user_params->value_h, 42);
    EXPECT_EQ(param_control(PARAM_VALIDATE), -1) << "nothing left on trial";
}

TEST_F(ParamsTest, a_second_trial_save_while_on_trial_replaces_the_trial_values)
{
    store_validated(40, 0x5D);
    app_load_parameters(false);
    working_params->network.ip_address[3] = 98;
    app_save_parameters(1);
    // Changed again without a restart, so the second trial save meets a temporary set already in
    // the flash.
    working_params->network.ip_address[3] = 97;
    EXPECT_EQ(app_save_parameters(1), 0);
    restart();
    EXPECT_EQ(app_load_parameters(false), PARAM_TEMPORARY);
    EXPECT_EQ(network_params.ip_address[3], 97);
    EXPECT_EQ(param_control(PARAM_DELETE_TEMPORARY), 0);
    app_load_parameters(false);
    // The two trial saves have not touched the validated set.
    EXPECT_EQ(network_params.ip_address[3], 40);
}

TEST_F(ParamsTest, keeping_the_dhcp_address_keeps_address_mask_and_gateway_only)
{
    store_validated(40, 0x5D | SVC_DHCP);
    app_load_parameters(false);
    const uint8_t leased[4] = {10, 1, 2, 3};
    // Stands for what a DHCP lease would have put in force; all four fields get the same bytes,
    // which differ from the stored ones.
    std::memcpy(network_params.ip_address, leased, 4);
    std::memcpy(network_params.subnet_mask, leased, 4);
    std::memcpy(network_params.default_gateway, leased, 4);
    std::memcpy(network_params.dns_server, leased, 4);

    app_load_parameters(true);
    EXPECT_EQ(std::memcmp(network_params.ip_address, leased, 4), 0);
    EXPECT_EQ(std::memcmp(network_params.subnet_mask, leased, 4), 0);
    EXPECT_EQ(std::memcmp(network_params.default_gateway, leased, 4), 0);
    EXPECT_EQ(network_params.dns_server[0], 192) << "the DNS server is not put back";
    // The leased address stays out of the working copy, so a later save does not store it as a
    // fixed one.
    EXPECT_EQ(working_params->network.ip_address[3], 40) << "the working copy has the stored set";
    EXPECT_EQ(network_params_loaded.ip_address[3], 40);

    // Without DHCP, the stored address comes back into force.
    store_validated(41, 0x5D);
    std::memcpy(network_params.ip_address, leased, 4);
    app_load_parameters(true);
    EXPECT_EQ(network_params.ip_address[3], 41);
}

TEST_F(ParamsTest, a_user_set_of_another_version_gives_the_working_copy_factory_values)
{
    store_validated(40, 0x1C);
    uint8_t old_version = 6;
    // The version is the first byte of the set, so saving a length of 1 changes it and leaves the
    // rest as stored.
    param_save(PARAM_REF_USER, &old_version, 1);  // rewrites the byte in its block
    app_load_parameters(false);
    EXPECT_EQ(user_params->version, 6);
    EXPECT_EQ(user_params->service_flags, 0x1C) << "the set in force is what was read";
    EXPECT_EQ(working_params->user.version, 7);
    // The whole working copy falls back, not just the version: the stored 0x1C is replaced by the
    // factory 0x5D.
    EXPECT_EQ(working_params->user.service_flags, 0x5D);
}

TEST_F(ParamsTest, factory_defaults_keep_the_mac_address_in_force)
{
    store_validated(40, 0x1C);
    app_load_parameters(false);
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(network_params.mac_address, mac, 6);
    // The working copy gets a different first byte, so the check below shows which of the two MAC
    // addresses is kept: the one in force.
    working_params->network.mac_address[0] = 0x66;
    working_params->user.telnet_port = 99;
    uint8_t before[2 * PARAM_BLOCK_SIZE];
    std::memcpy(before, flash_array + PARAM_BLOCK_1, sizeof before);

    app_factory_defaults();
    NetworkParameters expect;
    // The expected set is the factory one with nothing but the MAC address replaced.
    app_network_defaults(&expect);
    std::memcpy(expect.mac_address, mac, 6);
    EXPECT_EQ(std::memcmp(&working_params->network, &expect, 24), 0);
    UserParameters user;
    app_user_defaults(&user);
    EXPECT_EQ(std::memcmp(&working_params->user, &user, 158), 0);
    // The defaults reach only the working copy; it takes a save to store them.
    EXPECT_EQ(std::memcmp(before, flash_array + PARAM_BLOCK_1, sizeof before), 0) << "nothing stored";
}

}  // namespace
