// Docker on a host: containers, images, networks, the daemon and its registry
// mirrors, the installer, the streamed image pull and container shells.
import { currentGuestToken, request, stream } from './client'
import { hostOutput } from './quick'
import { hostPath, targetID, type HostTarget } from './target'
import { wsURL } from '../lib/ws'
import { containerStateCommand, readContainerState, type CreateBody } from '../lib/docker'

export interface DockerInfo {
  installed: boolean
  version?: string
  /** Why this login may not use Docker (its daemon refused it), with what would let it; absent when it may. */
  access_error?: string
}

export interface DockerContainer {
  id: string
  name: string
  image: string
  command: string
  state: string
  status: string
  ports: string
  created_at: string
}

export interface DockerImage {
  id: string
  repository: string
  tag: string
  size: string
  created_at: string
}

export interface DockerNetwork {
  id: string
  name: string
  driver: string
  scope: string
  subnet?: string
  gateway?: string
  containers: number
}

export type DockerAction = 'start' | 'stop' | 'restart'
export type DaemonStatus = 'running' | 'stopped' | 'unknown'

const dockerPath = (t: HostTarget, sub = '') => hostPath(t, sub ? `docker/${sub}` : 'docker')

export const getDockerInfo = (t: HostTarget) => request<DockerInfo>('GET', dockerPath(t))

/** Installs Docker with the host's package manager (may take minutes). */
export const installDocker = (t: HostTarget) => request<{ installed: boolean }>('POST', dockerPath(t, 'install'))

export const listContainers = (t: HostTarget) =>
  request<{ containers: DockerContainer[] | null }>('GET', dockerPath(t, 'containers')).then((v) => v.containers ?? [])

export const createContainer = (t: HostTarget, body: CreateBody) =>
  request<{ ok: boolean }>('POST', dockerPath(t, 'containers'), { json: body })

export const containerAction = (t: HostTarget, id: string, action: DockerAction) =>
  request<{ ok: boolean }>('POST', dockerPath(t, `containers/${encodeURIComponent(id)}/${action}`))

export const removeContainer = (t: HostTarget, id: string) =>
  request<{ ok: boolean }>('DELETE', dockerPath(t, `containers/${encodeURIComponent(id)}`))

/** The last `tail` lines of a container's output, each after its time stamp. */
export const containerLogs = (t: HostTarget, id: string, tail: number) =>
  request<{ logs: string }>('GET', dockerPath(t, `containers/${encodeURIComponent(id)}/logs`), { query: { tail } }).then(
    (v) => v.logs,
  )

export const listImages = (t: HostTarget) =>
  request<{ images: DockerImage[] | null }>('GET', dockerPath(t, 'images')).then((v) => v.images ?? [])

export const removeImage = (t: HostTarget, id: string) =>
  request<{ ok: boolean }>('DELETE', dockerPath(t, `images/${encodeURIComponent(id)}`))

/** What a streamed pull reports. */
export type PullEvent =
  | { kind: 'start'; image: string }
  | { kind: 'line'; line: string }
  | { kind: 'error'; error: string }
  | { kind: 'done' }

/**
 * Pulls an image while its progress lines come in. Ends when the pull ends;
 * aborting `signal` leaves the stream, which stops the pull on the host.
 */
export function pullImage(t: HostTarget, image: string, onEvent: (e: PullEvent) => void, signal?: AbortSignal) {
  return stream(
    'POST',
    dockerPath(t, 'images/pull/stream'),
    (e) => {
      let data = ''
      try {
        data = String(JSON.parse(e.data))
      } catch {
        data = e.data
      }
      if (e.event === 'start') onEvent({ kind: 'start', image: data })
      else if (e.event === 'line') onEvent({ kind: 'line', line: data })
      else if (e.event === 'error') onEvent({ kind: 'error', error: data })
      else if (e.event === 'done') onEvent({ kind: 'done' })
    },
    { json: { image }, signal },
  )
}

export const listNetworks = (t: HostTarget) =>
  request<{ networks: DockerNetwork[] }>('GET', dockerPath(t, 'networks')).then((v) => v.networks ?? [])

export const createNetwork = (t: HostTarget, body: { name: string; driver: string; subnet: string }) =>
  request<{ ok: boolean }>('POST', dockerPath(t, 'networks'), { json: body })

export const removeNetwork = (t: HostTarget, id: string) =>
  request<{ ok: boolean }>('DELETE', dockerPath(t, `networks/${encodeURIComponent(id)}`))

export const getDaemonStatus = (t: HostTarget) =>
  request<{ status: DaemonStatus }>('GET', dockerPath(t, 'daemon')).then((v) => v.status)

export const daemonAction = (t: HostTarget, action: DockerAction) =>
  request<{ ok: boolean }>('POST', dockerPath(t, `daemon/${action}`))

/** The registry mirrors of daemon.json, and the rule the server checks an address by, in its own words. */
export interface MirrorsAnswer {
  mirrors: string[]
  rule: string
}

export const getMirrors = (t: HostTarget): Promise<MirrorsAnswer> =>
  request<{ mirrors: string[] | null; rule?: string }>('GET', dockerPath(t, 'mirrors')).then((v) => ({
    mirrors: v.mirrors ?? [],
    rule: v.rule ?? '',
  }))

/**
 * Writes the registry mirrors into daemon.json and restarts Docker. "note" is
 * there when the restart reported an error although Docker then ran with the
 * new mirrors; a failure's text says what the host was left with. Once the
 * restart was tried, a failure's body (ApiError.body) also has that outcome
 * alone in "outcome", and a note or failure the lines of the daemon's words
 * that say why in "detail".
 */
export const putMirrors = (t: HostTarget, mirrors: string[]) =>
  request<{ ok: boolean; note?: string; detail?: string }>('PUT', dockerPath(t, 'mirrors'), { json: { mirrors } })

const NO_SHELL = 'varnok-no-shell'
// A container id as the daemon lists it, the only form put into a command.
const CONTAINER_ID = /^[0-9a-fA-F]{6,64}$/

/**
 * Whether a running container has the shell. False only when the container's
 * sh ran and found no such program; true when it cannot be told (no sh, an
 * id of another form, a failed run), so that the shell is then tried.
 */
export async function containerHasShell(t: HostTarget, cid: string, shell: 'sh' | 'bash', signal?: AbortSignal): Promise<boolean> {
  if (!CONTAINER_ID.test(cid)) return true
  const probe = `docker exec ${cid} sh -c 'command -v ${shell} >/dev/null || echo ${NO_SHELL}'`
  try {
    const output = await hostOutput(t, probe, signal)
    return !output.split('\n').some((line) => line.trim() === NO_SHELL)
  } catch {
    return true
  }
}

/**
 * A container's own state as its daemon tells it now: Docker's word for it
 * ("running", "exited", ...), 'gone' when the daemon has no such container,
 * null when it cannot be told (an id of another form, a failed run).
 */
export async function containerStateNow(t: HostTarget, cid: string, signal?: AbortSignal): Promise<string | null> {
  if (!CONTAINER_ID.test(cid)) return null
  try {
    return readContainerState(await hostOutput(t, containerStateCommand(cid), signal), cid)
  } catch {
    return null
  }
}

/**
 * The container shell's socket. With a size, the shell starts at it: the
 * host's docker client may miss a change of size that comes while it is
 * still starting, so the first size is not left to a resize message.
 */
export function containerShellURL(
  t: HostTarget,
  cid: string,
  shell: 'sh' | 'bash',
  size?: { cols: number; rows: number } | null,
): string {
  return wsURL(`/ws/docker/terminal/${targetID(t)}`, {
    cid,
    shell,
    cols: size?.cols,
    rows: size?.rows,
    guest: t.kind === 'guest' ? currentGuestToken() : undefined,
  })
}
