#!/usr/bin/env python3
"""smtp_burst.py PORT MAILDIR COUNT CLIENTS TAG
   smtp_burst.py --write DIR COUNT

Sends COUNT messages to 127.0.0.1:PORT, CLIENTS SMTP sessions at a time
(one session per message, as independent senders would), half of them
GTUBE, and waits until every one is a file in MAILDIR/new.  Prints one
line: messages, clients, seconds to accept them all, seconds until all
were delivered, delivered messages per second, and how many had a
"Spam-Test: True" or "Spam-Test: False" header.  --write puts the same messages into DIR as
files instead, for bmicheck.
"""
import os
import smtplib
import sys
import threading
import time

GTUBE = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X"
PLAIN = "Hello,\r\n\r\nthe notes of today's meeting are in the usual folder."
DELIVERY_LIMIT = 600  # seconds


def message(tag, n):
    body = GTUBE if n % 2 else PLAIN
    return ("From: sender@test.example\r\nTo: someone@test.example\r\n"
            f"Subject: burst {tag} {n}\r\nMessage-ID: <burst-{tag}-{n}@test.example>\r\n"
            f"Date: Fri, 25 Dec 2026 10:00:00 +0000\r\n\r\n{body}\r\n")


def write_files(directory, count):
    os.makedirs(directory, exist_ok=True)
    for n in range(1, count + 1):
        with open(os.path.join(directory, f"m{n:05d}.eml"), "w", newline="") as file:
            file.write(message("file", n))
    return 0


def main():
    if sys.argv[1] == "--write":
        return write_files(sys.argv[2], int(sys.argv[3]))
    port, maildir, count, clients, tag = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    failures = []
    lock = threading.Lock()

    def client(first):
        for n in range(first, count + 1, clients):
            try:
                with smtplib.SMTP("127.0.0.1", int(port), timeout=120) as smtp:
                    smtp.sendmail("sender@test.example", ["someone@test.example"], message(tag, n))
            except (OSError, smtplib.SMTPException) as error:
                with lock:
                    failures.append(f"message {n}: {error}")

    start = time.monotonic()
    threads = [threading.Thread(target=client, args=(c + 1,)) for c in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    accepted = time.monotonic() - start

    verdicts = {"True": 0, "False": 0}
    seen = set()
    # Every file is read once: earlier bursts' messages share the Maildir.
    others = set()
    deadline = time.monotonic() + DELIVERY_LIMIT
    new = os.path.join(maildir, "new")
    while len(seen) < count - len(failures) and time.monotonic() < deadline:
        for name in os.listdir(new) if os.path.isdir(new) else []:
            if name in seen or name in others:
                continue
            with open(os.path.join(new, name), "rb") as file:
                text = file.read().decode("latin-1")
            if f"Message-ID: <burst-{tag}-" not in text:
                others.add(name)
                continue
            seen.add(name)
            for verdict in verdicts:
                if f"\nSpam-Test: {verdict} ;" in text:
                    verdicts[verdict] += 1
        time.sleep(0.02)
    delivered = time.monotonic() - start

    print(f"{count} messages, {clients} at once: accepted in {accepted:.2f} s, delivered {len(seen)} in "
          f"{delivered:.2f} s: {len(seen) / delivered:.1f} messages/s; verdicts {verdicts['True']} True, "
          f"{verdicts['False']} False; {len(failures)} failed")
    for failure in failures[:5]:
        print("  " + failure)
    return 0 if not failures and len(seen) == count else 1


if __name__ == "__main__":
    sys.exit(main())
