"""The I/O page and the board's pins. The page's LED port form drives the LED port (port 2:
its ports 1 to 4 are pins P2.0 to P2.3), which the test reads back from the board. An input
pin set from the test shows on the board as the window would show it; the demo firmware's
page does not read input levels (its "Reads high" column stays clear)."""


def test_a_port_written_high_on_the_io_page_drives_its_led_pin(qalmore_device):
    d = qalmore_device
    d.get("/9Io.htm?O1=on&O2=on&p=1")  # ports 2 and 3 high, the others low
    d.wait_for(lambda: (d.pin("P2.1"), d.pin("P2.2")) == (1, 1), what="P2.1 and P2.2 high")
    assert d.pin("P2.3") == 0
    d.get("/9Io.htm?O3=on&p=1")  # only port 4 high
    d.wait_for(lambda: (d.pin("P2.1"), d.pin("P2.2"), d.pin("P2.3")) == (0, 0, 1),
               what="only P2.3 high")
    assert d.ports()[2]["row"][-4:-1] == "100"  # P2.3 to P2.1 as the window shows them


def test_an_input_pin_set_from_the_test(qalmore_device):
    d = qalmore_device
    d.set_pin("P0.3", 0)
    assert d.ports()[0]["row"][-4] == "v"  # P0.3, an input read low
    d.set_pin("P0.3", 1)
    assert d.ports()[0]["row"][-4] == "^"
    page = d.get("/9Io.htm")
    assert page.status == 200 and "LED port" in page.text
