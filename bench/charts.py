"""SVG charts of the side-by-side results, drawn with matplotlib from the same
rows as bench/report.py's tables (medians of the runs)."""
import os
import statistics

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

# The same input gives the same file.
plt.rcParams["svg.hashsalt"] = "relay-bench"
plt.rcParams["font.size"] = 9

RELAY = "#1f6feb"
OTHER = "#8b949e"
FLOOR = "#2da44e"


def _colour(server):
    if server in ("quic", "tcp", "quicloss"):
        return RELAY
    return FLOOR if server == "floor" else OTHER


def _median(rows, key, top=False):
    vals = [(r if top else r["fig"]).get(key) for r in rows]
    vals = [v for v in vals if v is not None]
    return statistics.median(vals) if vals else None


def _save(fig, path):
    fig.tight_layout()
    fig.savefig(path, format="svg", metadata={"Date": None})
    plt.close(fig)


def _bars(ax, labels, values, servers, fmt):
    y = range(len(labels))
    ax.barh(y, values, color=[_colour(s) for s in servers])
    ax.set_yticks(list(y), labels)
    ax.invert_yaxis()
    for i, v in enumerate(values):
        ax.text(v, i, " " + fmt.format(v), va="center", fontsize=8)
    ax.margins(x=0.25)
    ax.spines[["top", "right"]].set_visible(False)


def _bulk(rows, ss, names, fmt, xlabel, outdir, name):
    fig, ax = plt.subplots(figsize=(6.5, 0.45 * len(ss) + 1))
    _bars(ax, [names[s] for s in ss], [_median(rows[("bulk", s)], "mb_per_s") or 0 for s in ss],
          ss, fmt)
    ax.set_xlabel(xlabel)
    _save(fig, os.path.join(outdir, name))
    return name


def loopback(rows, servers, names, outdir):
    """Charts of the loopback run; returns {name: file name} of those drawn."""
    made = {}

    w = "small32"
    ss = [s for s in servers(w) if _median(rows[(w, s)], "seconds")]
    if ss:
        rate = [_median(rows[(w, s)], "ok") / _median(rows[(w, s)], "seconds") for s in ss]
        cpu = [1000 * _median(rows[(w, s)], "cpu_s", top=True) / _median(rows[(w, s)], "ok")
               for s in ss]
        fig, (a, b) = plt.subplots(1, 2, figsize=(8, 0.45 * len(ss) + 1.2), sharey=True)
        _bars(a, [names[s] for s in ss], rate, ss, "{:,.0f}")
        a.set_xlabel("requests per second (32 clients, 1 KiB POST)")
        _bars(b, [names[s] for s in ss], cpu, ss, "{:.2f}")
        b.set_xlabel("server CPU ms per request")
        made["rate"] = "rate.svg"
        _save(fig, os.path.join(outdir, made["rate"]))

    w = "sse"
    ss = servers(w)
    if ss:
        # The runs keep three points of each target's delay distribution
        # (median, p99, max), not every event: those are what is drawn.
        fig, ax = plt.subplots(figsize=(6.5, 0.45 * len(ss) + 1.4))
        for i, s in enumerate(ss):
            p50, p99, top = (_median(rows[(w, s)], k) for k in ("p50_ms", "p99_ms", "max_ms"))
            c = _colour(s)
            ax.plot([p50, top], [i, i], color=c, linewidth=1, alpha=0.6)
            ax.plot([p50], [i], "o", color=c, label="median" if i == 0 else None)
            ax.plot([p99], [i], "D", color=c, markerfacecolor="white", label="p99" if i == 0 else None)
            ax.plot([top], [i], "|", color=c, markersize=12, label="max" if i == 0 else None)
            ax.text(p99, i - 0.3, f"{p99:,.0f}", fontsize=7, ha="center")
        ax.set_yticks(list(range(len(ss))), [names[s] for s in ss])
        ax.invert_yaxis()
        ax.set_xscale("log")
        ax.set_xlabel("event delay, ms (log scale): median, p99 and max")
        ax.grid(True, axis="x", which="both", alpha=0.3)
        ax.legend(fontsize=7, loc="lower right")
        ax.spines[["top", "right"]].set_visible(False)
        made["sse"] = "sse-delay.svg"
        _save(fig, os.path.join(outdir, made["sse"]))

    if servers("bulk"):
        made["bulk"] = _bulk(rows, servers("bulk"), names, "{:,.0f}",
                             "MB/s, one 256 MiB download on loopback", outdir, "bulk.svg")
    return made


def impaired(irows, md, names, outdir):
    """Charts of the run through bench/linkemu; returns {name: file name}."""
    made = {}
    rtt = 2 * float(md.get("delay_ms", "50"))
    order = ["floor", "quic", "quicloss", "tcp", "nginx", "haproxy", "caddy"]
    srv = lambda w: [s for s in order if (w, s) in irows]

    def q(v, p):
        v = sorted(v)
        return v[min(len(v) - 1, int(len(v) * p))] if v else None

    w = "chat"
    ss = srv(w)
    if ss:
        later = {s: [t for r in irows[(w, s)] for t in r["fig"].get("turn_ms", [])[1:]] for s in ss}
        ss = [s for s in ss if later[s]]
        fig, ax = plt.subplots(figsize=(6.5, 0.5 * len(ss) + 1.2))
        y = range(len(ss))
        p50 = [q(later[s], 0.5) for s in ss]
        p99 = [q(later[s], 0.99) for s in ss]
        ax.barh(y, p99, color="#d0d7de", label="p99")
        ax.barh(y, p50, color=[_colour(s) for s in ss], label="p50")
        for i, v in enumerate(p50):
            ax.text(v, i, f" {v:,.0f}", va="center", fontsize=8)
        ax.set_yticks(list(y), [names[s] for s in ss])
        ax.invert_yaxis()
        ax.set_xlabel(f"chat turn time, ms (turns after the first; RTT {rtt:g} ms, "
                      f"{int(md.get('rate', 0)) // 1000} kB/s)")
        ax.legend(fontsize=7, loc="lower right")
        ax.spines[["top", "right"]].set_visible(False)
        made["chat"] = "impaired-chat.svg"
        _save(fig, os.path.join(outdir, made["chat"]))

    w = "small"
    ss = srv(w)
    if ss:
        fig, ax = plt.subplots(figsize=(6.5, 0.5 * len(ss) + 1.2))
        y = list(range(len(ss)))
        p50 = [(_median(irows[(w, s)], "p50_ms") or 0) / rtt for s in ss]
        p99 = [(_median(irows[(w, s)], "p99_ms") or 0) / rtt for s in ss]
        ax.barh([i + 0.2 for i in y], p99, height=0.4, color="#d0d7de", label="p99")
        ax.barh([i - 0.2 for i in y], p50, height=0.4, color=[_colour(s) for s in ss], label="p50")
        for i, v in enumerate(p50):
            ax.text(v, i - 0.2, f" {v:.2f}", va="center", fontsize=7)
        ax.set_yticks(y, [names[s] for s in ss])
        ax.invert_yaxis()
        ax.set_xlabel("1 KiB POST, time in round trips")
        ax.legend(fontsize=7, loc="lower right")
        ax.spines[["top", "right"]].set_visible(False)
        made["small"] = "impaired-small.svg"
        _save(fig, os.path.join(outdir, made["small"]))

    if srv("bulk"):
        made["bulk"] = _bulk(
            irows, srv("bulk"), names, "{:.3f}",
            f"MB/s, one {int(md.get('bulk', 0)) >> 20} MiB download through the link", outdir,
            "impaired-bulk.svg")
    return made
