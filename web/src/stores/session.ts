import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import * as api from '../api'
import { GUEST_MODE_KEY, readText, writeText } from '../lib/storage'

export interface GuestTarget {
  host: string
  port: number
  user: string
  /** True for the administrator's quick session, false for a guest's. */
  admin: boolean
}

export const useSessionStore = defineStore('session', () => {
  /** The guest or quick-session token; memory only, never in the URL bar. */
  const guestToken = ref('')
  const guestTarget = ref<GuestTarget | null>(null)
  /** The administrator's session as last seen by a probe or a login. */
  const admin = ref(false)

  const isGuest = computed(() => guestToken.value !== '')

  function enterGuest(token: string, target: GuestTarget) {
    guestToken.value = token
    guestTarget.value = target
    api.setGuestToken(token)
    writeText(GUEST_MODE_KEY, '1', 'sessionStorage')
  }

  function leaveGuest() {
    guestToken.value = ''
    guestTarget.value = null
    api.setGuestToken(null)
    writeText(GUEST_MODE_KEY, null, 'sessionStorage')
  }

  /** True when this browser tab worked as a guest before (a reload lost the token). */
  function tabWasGuest(): boolean {
    return readText(GUEST_MODE_KEY, 'sessionStorage') === '1'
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

  return { guestToken, guestTarget, admin, isGuest, enterGuest, leaveGuest, tabWasGuest, probe, login, setup, logout }
})
