import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import * as api from '../api'
import { GUEST_SESSION_KEY, readText, writeText } from '../lib/storage'
import { endedNotice, guestSessionText, parseGuestSession, type GuestTarget } from '../lib/guestSession'

export type { GuestTarget } from '../lib/guestSession'

export const useSessionStore = defineStore('session', () => {
  // A guest or quick session this tab held before a reload comes back from
  // the tab's session storage; until the server has confirmed it (verifyGuest)
  // the router lets no page use it.
  const kept = parseGuestSession(readText(GUEST_SESSION_KEY, 'sessionStorage'))
  if (kept) api.setGuestToken(kept.token)

  /** The guest or quick-session token: in memory and this tab's session storage, never in the URL bar. */
  const guestToken = ref(kept?.token ?? '')
  const guestTarget = ref<GuestTarget | null>(kept?.target ?? null)
  /** The administrator's session as last seen by a probe or a login. */
  const admin = ref(false)
  /** A text for the quick-connect page to show once (the kept session had ended). */
  const notice = ref('')

  const isGuest = computed(() => guestToken.value !== '')

  // The one check of the kept token per page load, shared by every navigation.
  let verified: Promise<boolean> | null = kept ? null : Promise.resolve(true)

  function enterGuest(token: string, target: GuestTarget) {
    guestToken.value = token
    guestTarget.value = target
    api.setGuestToken(token)
    writeText(GUEST_SESSION_KEY, guestSessionText({ token, target }), 'sessionStorage')
    verified = Promise.resolve(true)
  }

  function leaveGuest() {
    guestToken.value = ''
    guestTarget.value = null
    api.setGuestToken(null)
    writeText(GUEST_SESSION_KEY, null, 'sessionStorage')
    verified = Promise.resolve(true)
  }

  /**
   * Answers false when the session kept across a reload has ended on the
   * server (expired, or the server restarted): it is dropped and the
   * quick-connect page is told why. A server that cannot be reached keeps
   * it: nothing is known, and the terminals say so themselves.
   */
  function verifyGuest(): Promise<boolean> {
    if (verified) return verified
    const token = guestToken.value
    verified = api.guestSessionState(token).then((state) => {
      if (state !== 'ended' || guestToken.value !== token) return true
      const text = endedNotice(guestTarget.value)
      leaveGuest()
      notice.value = text
      return false
    })
    return verified
  }

  /** The notice for the quick-connect page, once. */
  function takeNotice(): string {
    const text = notice.value
    notice.value = ''
    return text
  }

  /** Asks the server whether the administrator's session is live. */
  async function probe(): Promise<boolean> {
    try {
      await api.getSession()
      admin.value = true
    } catch {
      admin.value = false
    }
    return admin.value
  }

  async function login(password: string) {
    await api.login(password)
    admin.value = true
  }

  async function setup(password: string) {
    await api.setup(password)
    admin.value = true
  }

  async function logout() {
    await api.logout()
    admin.value = false
  }

  return { guestToken, guestTarget, admin, notice, isGuest, enterGuest, leaveGuest, verifyGuest, takeNotice, probe, login, setup, logout }
})
