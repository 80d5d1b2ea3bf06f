"""An independent mDNS peer: browses one DNS-SD service type and prints one JSON line per
event on stdout, with CLOCK_MONOTONIC times so a test can measure delays:
  {"event": "ready", "t": ...}
  {"event": "added", "t": ..., "name": ..., "port": ..., "server": ..., "txt": [...],
   "addresses": [...]}
  {"event": "removed", "t": ..., "name": ...}
With an instance name, the peer first registers that instance of the type itself (host
"zcowner.local.", port 9, TXT sn=INSTANCE), as a responder that owns the name before
anyone else asks for it, and prints {"event": "registered", "name": ...} once it does.
Runs until killed. Usage: zeroconf_peer.py INTERFACE_IPV4 SERVICE_TYPE [INSTANCE]
"""
import socket
import json
import sys
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

lock = threading.Lock()


def emit(**fields):
    fields["t"] = time.monotonic()
    with lock:
        print(json.dumps(fields), flush=True)


def txt_items(raw):
    """TXT rdata as the list of its character strings, in wire order."""
    items, i = [], 0
    while raw and i < len(raw):
        n = raw[i]
        items.append(raw[i + 1 : i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return items


def main():
    iface, service_type = sys.argv[1], sys.argv[2]
    zc = Zeroconf(interfaces=[iface], ip_version=IPVersion.V4Only)
    if len(sys.argv) > 3:
        owned = ServiceInfo(service_type, sys.argv[3] + "." + service_type, port=9,
                            properties={"sn": sys.argv[3]}, server="zcowner.local.",
                            addresses=[socket.inet_aton(iface)])
        zc.register_service(owned)
        emit(event="registered", name=owned.name)

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            seen = time.monotonic()
            info = zeroconf.get_service_info(service_type, name, timeout=3000)
            if info is None:
                emit(event="unresolved", name=name, seen=seen)
                return
            emit(event="added", seen=seen, name=name, port=info.port, server=info.server,
                 txt=txt_items(info.text), addresses=info.parsed_addresses(IPVersion.All))
        elif state_change is ServiceStateChange.Removed:
            emit(event="removed", name=name)

    ServiceBrowser(zc, service_type, handlers=[on_change])
    emit(event="ready")
    try:
        while True:
            time.sleep(3600)
    finally:
        zc.close()


if __name__ == "__main__":
    main()
