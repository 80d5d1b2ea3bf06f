#!/usr/bin/python3
"""Runs one command inside a throw-away guest of Debian's own kernel under qemu.

The guest sees the host's root read-only (9p) under a tmpfs overlay, so every program of
the build runs there unchanged at the same path; the job folder is shared writable at its
host path and brings back the command's output, the guest's kernel log and the exit
status. The guest's /run and /dev/shm start empty; /tmp is the host's under the overlay,
since a checkout (and so the build) may live there, as CI's clean clones can. qemu runs inside a network namespace of this run's own and has no
network card; in the guest, lo is up and dummy0 (10.77.0.1/24, multicast) gives multicast
DNS an interface that sends nowhere.

  guest_run.py --kernel BUILD/kernel --job DIR [--timeout S] [--cwd DIR] [--env K=V]...
               -- COMMAND [ARG]...

Prints the command's output, then (on failure) the serial console and the guest's kernel
log, which stay in DIR. Exit status: the command's; 124 when the run ran out of time,
125 when the guest never reported one, 77 when this machine cannot run guests (not root).
"""
import argparse
import os
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time

SKIP = 77


def log(msg):
    print(f"guest_run: {msg}", flush=True)


def tail(path, lines):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return "(none)\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True, help="folder with vmlinux and initrd.img")
    ap.add_argument("--job", required=True, help="job folder, shared writable with the guest")
    ap.add_argument("--timeout", type=float, default=240, help="hard limit of the whole run, seconds")
    ap.add_argument("--cwd", default=os.getcwd())
    ap.add_argument("--env", action="append", default=[])
    ap.add_argument("--memory", default="512")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
    if not cmd:
        ap.error("no command")

    if os.geteuid() != 0:
        log("skipped: a guest needs root (network namespace, 9p export of /)")
        return SKIP
    kernel = os.path.abspath(a.kernel)
    vmlinux, initrd = os.path.join(kernel, "vmlinux"), os.path.join(kernel, "initrd.img")
    for f in (vmlinux, initrd):
        if not os.path.isfile(f):
            log(f"{f} is missing: run scripts/prepare-kernel.sh {os.path.dirname(kernel)}")
            return 1
    qemu = shutil.which("qemu-system-x86_64")
    if not qemu:
        log("qemu-system-x86_64 is missing: run scripts/prepare-kernel.sh")
        return 1

    job = os.path.abspath(a.job)
    os.makedirs(job, exist_ok=True)
    for name in ("output.log", "dmesg.log", "console.log", "status", "run.sh"):
        try:
            os.unlink(os.path.join(job, name))
        except FileNotFoundError:
            pass
    env = {
        "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME": "/root",
        "LANG": "C.UTF-8",
        "TERM": "dumb",
        "FERRY_GUEST_JOB": job,
    }
    for kv in a.env:
        k, _, v = kv.partition("=")
        env[k] = v
    with open(os.path.join(job, "run.sh"), "w") as f:
        f.write(f"cd {shlex.quote(os.path.abspath(a.cwd))} || exit 126\n")
        for k, v in env.items():
            f.write(f"export {k}={shlex.quote(v)}\n")
        f.write("exec " + " ".join(shlex.quote(c) for c in cmd) + "\n")

    # Time left to the guest for the command itself: enough slack after it to collect
    # the kernel log and power off before the hard limit here ends qemu.
    guest_limit = max(10, int(a.timeout) - 20)
    ns = f"ferryvm{os.getpid()}"
    if subprocess.run(["ip", "netns", "add", ns], capture_output=True).returncode != 0:
        log(f"cannot create network namespace {ns}")
        return 1
    argv = [
        "ip", "netns", "exec", ns, qemu,
        "-M", "pc", "-accel", "tcg,thread=multi,tb-size=128", "-cpu", "max", "-smp", "2",
        "-m", a.memory, "-nodefaults", "-no-user-config", "-display", "none",
        "-serial", "stdio", "-no-reboot",
        "-kernel", vmlinux, "-initrd", initrd,
        "-append", f"console=ttyS0 quiet loglevel=3 panic=-1 ferry_job={job} ferry_timeout={guest_limit}",
        "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap",
        "-virtfs", f"local,path={job},mount_tag=job,security_model=none,multidevs=remap",
    ]
    console_path = os.path.join(job, "console.log")
    started = time.monotonic()
    marks = {}
    status = None
    try:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, start_new_session=True)

        def pump():
            with open(console_path, "wb") as out:
                for line in proc.stdout:
                    out.write(line)
                    out.flush()
                    text = line.decode(errors="replace")
                    if "ferry-guest: start" in text:
                        marks.setdefault("start", time.monotonic())
                    if "ferry-guest: exit" in text:
                        marks.setdefault("exit", time.monotonic())

        reader = threading.Thread(target=pump, daemon=True)
        reader.start()
        try:
            proc.wait(timeout=a.timeout)
        except subprocess.TimeoutExpired:
            status = 124
            log(f"the guest ran out of its {a.timeout:.0f} s: qemu killed")
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        reader.join(timeout=5)
    finally:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
    ended = time.monotonic()

    if status is None:
        try:
            with open(os.path.join(job, "status")) as f:
                status = int(f.read().strip())
        except (OSError, ValueError):
            status = 125
            log("the guest ended without an exit status")
    if status == 143 or (status == 124 and "exit" in marks):
        log(f"the command ran out of its {guest_limit} s inside the guest")

    sys.stdout.write(tail(os.path.join(job, "output.log"), 100000))
    boot = marks.get("start", ended) - started
    run = marks.get("exit", ended) - marks.get("start", started)
    log(f"boot {boot:.1f} s, command {run:.1f} s, total {ended - started:.1f} s, status {status}")
    if status != 0:
        log(f"serial console ({console_path}):")
        sys.stdout.write(tail(console_path, 200))
        log(f"guest kernel log, last lines ({os.path.join(job, 'dmesg.log')}):")
        sys.stdout.write(tail(os.path.join(job, "dmesg.log"), 80))
    sys.stdout.flush()
    return status


if __name__ == "__main__":
    sys.exit(main())
