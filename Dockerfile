# The agent's container image: built on Debian bookworm with the project's own install
# script, run on bookworm-slim with only the shared libraries the binary links.
#   make image            (or: docker build -t rulewarden:latest .)

FROM debian:bookworm AS build
WORKDIR /src
COPY scripts/install-deps scripts/install-deps
RUN scripts/install-deps
COPY . .
RUN cmake --preset default >/dev/null \
 && cmake --build --preset default --target rulewarden -j "$(nproc)" \
 && strip --strip-debug build/bin/rulewarden

FROM debian:bookworm-slim
# libcurl4 brings OpenSSL and the rest of curl's chain; ca-certificates is for API servers
# whose CA the kubeconfig does not carry.
RUN apt-get update -qq \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      libcurl4 libssl3 libfmt9 libyaml-cpp0.7 libcpp-httplib0.11 libprometheus-cpp-core1.0 \
      ca-certificates \
 && rm -rf /var/lib/apt/lists/*
COPY --from=build /src/build/bin/rulewarden /usr/local/bin/rulewarden
# The Deployment runs it as this user with a read-only root file system; the agent
# writes no file.
USER 65532:65532
ENTRYPOINT ["/usr/local/bin/rulewarden"]
