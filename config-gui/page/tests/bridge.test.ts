// The page's side of the program's messaging: JSON texts in both directions, with 64-bit
// serial numbers carried digit for digit.

import { describe, expect, it } from "vitest";
import { createBridgeHost, type HostBridge } from "../src/host";
import { commitField, editorTexts, rowFromDevice, type Device } from "../src/logic/devices";

function fakeBridge() {
  const sent: string[] = [];
  let deliver: (text: string) => void = () => {};
  const bridge: HostBridge = {
    send: (text) => void sent.push(text),
    onMessage: (listener) => {
      deliver = listener;
    },
  };
  return { bridge, sent, deliver: (text: string) => deliver(text) };
}

describe("bridge host", () => {
  it.each(["9007199254740993", "18446744073709551615", "12345"])(
    "carries the serial number %s from an event back to the back end unchanged",
    async (serial) => {
      const { bridge, sent, deliver } = fakeBridge();
      const host = createBridgeHost(bridge);
      const lists: Device[][] = [];
      await host.listen<Device[]>("device-list-changed", (devices) => void lists.push(devices));
      deliver(`{"event":"device-list-changed","payload":[{"name":"Big","serial":${serial},"channel_count":2}]}`);
      const row = rowFromDevice(lists[0][0], 0);
      expect(row.serialNumber).toBe(serial);

      const commit = commitField(row, "name", { ...editorTexts(row), name: "Renamed" });
      const answer = host.invoke("update_device", { index: 0, device: commit.device });
      expect(sent[0]).toBe(
        `{"id":1,"cmd":"update_device","args":{"index":0,"device":` +
          `{"name":"Renamed","ean":null,"serial":${serial},"channel":null,"channel_count":2}}}`,
      );
      deliver(`{"id":1,"result":null}`);
      await expect(answer).resolves.toBeNull();
    },
  );

  it("rejects with the back end's error text", async () => {
    const { bridge, deliver } = fakeBridge();
    const host = createBridgeHost(bridge);
    const answer = host.invoke("save_config");
    deliver(`{"id":1,"error":"Failed to write configuration file: Permission denied"}`);
    await expect(answer).rejects.toBe("Failed to write configuration file: Permission denied");
  });
});
